import java.io.IOException;

/**
 * Host class of the Quendrix native library: loads it and declares its
 * native methods (the four of the analysis cycle, and the time limit and
 * exit status, which a host may leave out). Run as a program, it is the demo
 * program, org.quendrix.demo.Demo, with the library this class loads.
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

    /**
     * The demo program (org.quendrix.demo.Demo), with the library that this
     * class has loaded from java.library.path.
     */
    public static void main(String[] args) throws IOException {
        System.setProperty("quendrix.useSystemLibrary", "true");
        System.exit(org.quendrix.demo.Demo.run(args));
    }
}
