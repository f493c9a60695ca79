import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.Charset;

/**
 * Host class of the Quendrix native library: loads it and declares its four
 * native methods. Run as a program, it analyses the text given as arguments,
 * or standard input when there are none, and prints the analyser's result.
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

    /** Ends use of the library; 0. */
    public static native int finalAnalysis();

    public static void main(String[] args) throws IOException {
        String text = args.length > 0
                ? String.join(" ", args)
                : new String(System.in.readAllBytes(), Charset.defaultCharset());
        initAnalysis();
        if (makeAnalysis(text) != 1) {
            System.err.println("quendrix: the analysis did not run");
            System.exit(1);
        }
        PrintStream out = System.out;
        for (String line; (line = getAnalysisResult()) != null; ) {
            out.print(line);
        }
        out.flush();
        finalAnalysis();
    }
}
