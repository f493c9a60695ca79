package org.quendrix.demo;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.quendrix.Analyser;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisResult;

/**
 * The demo program: analyses the text given as arguments, or standard input
 * when there are none, with the default command line, and prints the
 * analyser's result, a line per line. Text goes in and comes out as bytes,
 * whatever the locale. It runs in a private folder of its own, so nothing
 * of the current folder is read, written or removed.
 */
public final class Demo {
    private Demo() {}

    /** The program that the default command line starts. */
    static final String ANALYSER = "zurevoro";

    /**
     * Runs the demo and exits with its status.
     *
     * @param args the words of the text; none for standard input
     * @throws IOException when standard input cannot be read
     */
    public static void main(String[] args) throws IOException {
        System.exit(run(args));
    }

    /**
     * Analyses the arguments, or standard input when there are none, and
     * prints the result.
     *
     * @param args the words of the text; none for standard input
     * @return 0, or 1 when the analysis failed (the reason on standard error)
     * @throws IOException when standard input cannot be read
     */
    public static int run(String[] args) throws IOException {
        String text = args.length > 0 ? argumentBytes(args) : latin1(System.in.readAllBytes());
        AnalysisResult result;
        try (Analyser analyser = Analyser.builder().build()) {
            result = analyser.analyse(text);
        } catch (AnalysisException e) {
            System.err.println("quendrix: " + e.getMessage());
            if (e.reason() == AnalysisException.Reason.START) printAnalyserHint();
            return 1;
        } catch (IOException e) {
            // build() names a program that cannot be found.
            System.err.println("quendrix: " + e.getMessage());
            printAnalyserHint();
            return 1;
        }
        for (String line : result.lines()) {
            byte[] bytes = line.concat("\n").getBytes(StandardCharsets.ISO_8859_1);
            System.out.write(bytes, 0, bytes.length);
        }
        System.out.flush();
        return 0;
    }

    private static void printAnalyserHint() {
        System.err.println("quendrix: the demo needs the analyser " + ANALYSER + " on PATH; each release"
                + " archive (Quendrix-<version>-<platform>) holds a stand-in " + ANALYSER
                + " beside the library: put that folder on PATH");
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
}
