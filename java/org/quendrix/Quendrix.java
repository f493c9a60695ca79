package org.quendrix;

/**
 * The Quendrix native library, for code in any package: the same native
 * methods as the default-package host class {@code Quendrix}, served by the
 * same code, state and lock. The library is found and loaded on first use
 * (see {@link NativeLoader}).
 *
 * <p>A cycle: {@link #initAnalysis()} once, then for each text
 * {@link #makeAnalysis(String)} followed by {@link #getAnalysisResult()}
 * until it gives null. Calls from several threads are served one at a time;
 * give each text's whole cycle to one thread at a time.
 */
public final class Quendrix {
    static {
        NativeLoader.load();
    }

    private Quendrix() {}

    /** Settles the analyser command line from trelk.ini or the default; 0. */
    public static native int initAnalysis();

    /** Runs the analyser on text; 1 when it ran to its end, else 0. */
    public static native int makeAnalysis(String text);

    /** The next line of the analyser's output, with its line end, or null when there is no more. */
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
}
