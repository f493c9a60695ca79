import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Host class of the Quendrix native library: loads it and declares its
 * native methods (the four of the analysis cycle, and the time limit and
 * exit status, which a host may leave out). Run as a program, it analyses the text given as arguments,
 * or standard input when there are none, and prints the analyser's result.
 * Text goes in and comes out as bytes, whatever the locale; the program
 * refuses to run where a work file of the command line in force is already
 * there, since the run would overwrite it and then remove it.
 */
public final class Quendrix {
    static {
        System.loadLibrary("Quendrix");
    }

    private Quendrix() {}

    /** Settles the analyser command line from trelk.ini or the default; 0. */
    public static native int initAnalysis();

    /** Runs the analyser on text; 1 when it ran to its end, else 0. */
    public static native int makeAnalysis(String text);

    /** The next line of the analyser's output, or null when there is no more. */
    public static native String getAnalysisResult();

    /** Does nothing and answers 0: the library holds nothing to release. */
    public static native int finalAnalysis();

    /**
     * From the next makeAnalysis on, stops an analyser (and all it started)
     * that has not ended milliseconds after its start; 0 means no limit.
     * 0, or -1 for a negative value, which changes nothing.
     */
    public static native int setAnalysisTimeLimit(int milliseconds);

    /**
     * How the last run's analyser ended: its exit code, 128 + N for signal N,
     * or -1 when that is not known (no run, a run that gave 0, a host that
     * ignores SIGCHLD).
     */
    public static native int getAnalysisExitStatus();

    static final String DEFAULT_COMMAND_LINE = "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt";
    static final int LINE_LIMIT = 259;

    public static void main(String[] args) throws IOException {
        String text = args.length > 0 ? argumentBytes(args) : latin1(System.in.readAllBytes());
        for (String name : workFiles(commandLine())) {
            if (inTheWay(name)) {
                System.err.println("quendrix: " + name + " is already there, and the analysis would"
                        + " overwrite and remove it; run in another folder, or name other work files"
                        + " in trelk.ini");
                System.exit(2);
            }
        }
        initAnalysis();
        if (makeAnalysis(text) != 1) {
            System.err.println("quendrix: the analysis did not run");
            System.exit(1);
        }
        for (String line; (line = getAnalysisResult()) != null; ) {
            byte[] bytes = line.getBytes(StandardCharsets.ISO_8859_1);
            System.out.write(bytes, 0, bytes.length);
        }
        System.out.flush();
        finalAnalysis();
    }

    /** Each byte as the character of the same value, as the library takes text. */
    static String latin1(byte[] bytes) {
        return new String(bytes, StandardCharsets.ISO_8859_1);
    }

    /**
     * The arguments' own bytes, joined by spaces. The JVM decodes arguments
     * with the locale's encoding, which may lose bytes (any non-ASCII byte
     * under LC_ALL=C); on Linux the bytes are taken from the process's
     * command line instead, where its last entries are these arguments.
     */
    static String argumentBytes(String[] args) {
        Charset platform = platformCharset();
        byte[][] raw = commandLineTail(args, platform);
        List<String> words = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            words.add(latin1(raw != null ? raw[i] : args[i].getBytes(platform)));
        }
        return String.join(" ", words);
    }

    static Charset platformCharset() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding"));
        } catch (RuntimeException unknown) {
            return Charset.defaultCharset();
        }
    }

    /** The last args.length entries of /proc/self/cmdline, if they are the arguments. */
    static byte[][] commandLineTail(String[] args, Charset platform) {
        byte[] all;
        try {
            all = Files.readAllBytes(Path.of("/proc/self/cmdline"));
        } catch (IOException | RuntimeException notLinux) {
            return null;
        }
        List<byte[]> entries = new ArrayList<>();
        for (int start = 0, end; start < all.length; start = end + 1) {
            for (end = start; end < all.length && all[end] != 0; end++) {
                // to the entry's terminating zero
            }
            entries.add(Arrays.copyOfRange(all, start, end));
        }
        if (entries.size() < args.length) return null;
        byte[][] tail = entries.subList(entries.size() - args.length, entries.size()).toArray(new byte[0][]);
        for (int i = 0; i < args.length; i++) {
            if (!new String(tail[i], platform).equals(args[i])) return null;
        }
        return tail;
    }

    /** The command line as initAnalysis settles it: the first line of trelk.ini, or the default. */
    static String commandLine() throws IOException {
        Path configuration = Path.of("trelk.ini");
        if (!Files.isReadable(configuration)) return DEFAULT_COMMAND_LINE;
        byte[] first = new byte[LINE_LIMIT];
        int length = 0;
        try (InputStream in = Files.newInputStream(configuration)) {
            for (int b; length < LINE_LIMIT && (b = in.read()) != -1; ) {
                first[length++] = (byte) b;
                if (b == '\n') break;
            }
        } catch (IOException unreadable) {
            return DEFAULT_COMMAND_LINE;
        }
        int end = 0;
        while (end < length && first[end] != 0) end++;
        if (end > 0 && first[end - 1] == '\n') end--;
        if (end > 0 && first[end - 1] == '\r') end--;
        return end == 0 ? DEFAULT_COMMAND_LINE : new String(first, 0, end, platformCharset());
    }

    /** The values of -o, -i and -e, by the library's rule: the word after the first one followed by a blank. */
    static List<String> workFiles(String commandLine) {
        List<String> names = new ArrayList<>();
        for (String option : new String[] {"-o", "-i", "-e"}) {
            int at = commandLine.indexOf(option);
            while (at >= 0 && !blankAt(commandLine, at + option.length())) {
                at = commandLine.indexOf(option, at + option.length());
            }
            if (at < 0) continue;
            int start = at + option.length();
            while (blankAt(commandLine, start)) start++;
            int end = start;
            while (end < commandLine.length() && !blankAt(commandLine, end)) end++;
            if (end > start) names.add(commandLine.substring(start, end));
        }
        return names;
    }

    static boolean blankAt(String s, int i) {
        return i < s.length() && (s.charAt(i) == ' ' || s.charAt(i) == '\t');
    }

    /** Whether something, a link included, already has that name. */
    static boolean inTheWay(String name) {
        try {
            return Files.exists(Path.of(name), LinkOption.NOFOLLOW_LINKS);
        } catch (InvalidPathException unnamed) {
            return false;
        }
    }
}
