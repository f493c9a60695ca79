package org.quendrix;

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
import java.util.function.IntSupplier;
import java.util.function.Supplier;
import java.util.function.ToIntFunction;

/**
 * The demo program: analyses the text given as arguments, or standard input
 * when there are none, and prints the analyser's result. Text goes in and
 * comes out as bytes, whatever the locale. It runs in the current folder and
 * obeys a trelk.ini there, but refuses to run where a work file of the
 * command line in force is already there, since the run would overwrite it
 * and then remove it.
 */
public final class Demo {
    private Demo() {}

    static final String DEFAULT_COMMAND_LINE = "zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt";
    static final int LINE_LIMIT = 259;

    /** The cycle's calls, as a host class declares them. */
    public interface Analysis {
        int initAnalysis();

        int makeAnalysis(String text);

        String getAnalysisResult();

        int finalAnalysis();

        /** The calls of a host class, given as method references. */
        static Analysis of(IntSupplier init, ToIntFunction<String> make, Supplier<String> result,
                IntSupplier end) {
            return new Analysis() {
                @Override
                public int initAnalysis() {
                    return init.getAsInt();
                }

                @Override
                public int makeAnalysis(String text) {
                    return make.applyAsInt(text);
                }

                @Override
                public String getAnalysisResult() {
                    return result.get();
                }

                @Override
                public int finalAnalysis() {
                    return end.getAsInt();
                }
            };
        }
    }

    /** Runs the demo on org.quendrix.Quendrix, which loads the jar's own library. */
    public static void main(String[] args) throws IOException {
        System.exit(run(args, Analysis.of(Quendrix::initAnalysis, Quendrix::makeAnalysis,
                Quendrix::getAnalysisResult, Quendrix::finalAnalysis)));
    }

    /**
     * Analyses the arguments, or standard input when there are none, and
     * prints the result; the exit status: 0, 1 when the analysis did not
     * run, 2 when a work file is in the way.
     */
    public static int run(String[] args, Analysis analysis) throws IOException {
        String text = args.length > 0 ? argumentBytes(args) : latin1(System.in.readAllBytes());
        for (String name : workFiles(commandLine())) {
            if (inTheWay(name)) {
                System.err.println("quendrix: " + name + " is already there, and the analysis would"
                        + " overwrite and remove it; run in another folder, or name other work files"
                        + " in trelk.ini");
                return 2;
            }
        }
        analysis.initAnalysis();
        if (analysis.makeAnalysis(text) != 1) {
            System.err.println("quendrix: the analysis did not run");
            return 1;
        }
        for (String line; (line = analysis.getAnalysisResult()) != null; ) {
            byte[] bytes = line.getBytes(StandardCharsets.ISO_8859_1);
            System.out.write(bytes, 0, bytes.length);
        }
        System.out.flush();
        analysis.finalAnalysis();
        return 0;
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
