package org.quendrix;

/**
 * The static API: the Quendrix native library for code in any package, with
 * the same native methods as the default-package host class {@code Quendrix},
 * served by the same code, state and lock. For new code, {@link Analyser} is
 * the easier way: a folder of its own per instance, failures as exceptions.
 *
 * <p>A cycle: {@link #initAnalysis()} once, then for each text
 * {@link #makeAnalysis(String)} followed by {@link #getAnalysisResult()}
 * until it gives null, and {@link #finalAnalysis()} at the end. Calls from
 * several threads are served one at a time; give each text's whole cycle to
 * one thread at a time. The state is one per process, and the work files are
 * in the current folder: one folder per process, or an {@link Analyser} per
 * folder, runs many texts at once.
 *
 * <p><b>The command line.</b> {@link #initAnalysis()} reads the first line of
 * {@code trelk.ini} in the current folder, without its line end (LF or CR
 * LF): that is the analyser's command line, of at most 259 bytes. With no
 * such file, or an empty first line, it is
 * {@code zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt}. Its words are
 * separated by blanks, with no quoting; the first names the program, found
 * through {@code PATH}; the word after {@code -i} is the input file, after
 * {@code -o} the output file, after {@code -e} the error file (an option
 * counts where a blank follows it, at its first such place).
 *
 * <p><b>The byte rule.</b> The text is written as one byte per character, its
 * low eight bits, between a {@code <text>} line and a {@code </text>} line;
 * each byte of the output comes back as the character of the same value
 * (ISO 8859-1). Characters beyond U+00FF do not survive; an {@link Analyser}
 * with a {@link Analyser.Builder#charset(java.nio.charset.Charset) charset}
 * carries any text.
 *
 * <p><b>Pieces.</b> {@link #getAnalysisResult()} gives the output a line at a
 * time, its line end included; a line longer than 259 bytes comes in pieces
 * of 259 bytes, the last with the line end.
 *
 * <p><b>Messages.</b> A failed run gives 0 and prints one of these on standard
 * output (the library prints nothing else and raises no exception of its
 * own): {@code Input file error} (no line end: the input file cannot be
 * written, or the command line names none);
 * {@code CreateProcess failed: "<command line>"};
 * {@code Time limit exceeded: "<command line>"};
 * {@code Input file in use by another process: "<input file>"} (another
 * process runs in the same folder);
 * {@code Input file lock failed: "<input file>": <reason>};
 * {@code Command line in trelk.ini longer than 259 bytes}.
 *
 * <p><b>First use.</b> The first use of this class loads the library (see
 * {@link NativeLoader}): a library that cannot be loaded is an
 * {@link UnsatisfiedLinkError} whose message names every attempt and its
 * fix; later uses of the class then fail with {@link NoClassDefFoundError}.
 */
public final class Quendrix {
    static {
        NativeLoader.load();
        KeeperNote.tellOnce();
    }

    private Quendrix() {}

    /**
     * Settles the analyser's command line from {@code trelk.ini} in the
     * current folder, or the default.
     *
     * @return 0, always (a missing or unreadable {@code trelk.ini} is no error)
     */
    public static native int initAnalysis();

    /**
     * Writes text into the input file, starts the analyser and waits for its
     * end (or for the time limit). Its output is then read with
     * {@link #getAnalysisResult()}; an output from before that was not read
     * to its end is dropped.
     *
     * @param text the text, by the byte rule; null runs nothing and gives 0
     * @return 1 when the analyser ran to its end, whatever its exit code; 0
     *         when the run failed, with one of the messages on standard output
     */
    public static native int makeAnalysis(String text);

    /**
     * The next line of the analyser's output, in pieces of at most 259 bytes.
     * At the end of the output the work files are removed (regular files
     * only) and the folder's guard is let go.
     *
     * @return the next line or piece, with its line end where it has one; or
     *         null when there is no more, no output or no run
     */
    public static native String getAnalysisResult();

    /**
     * Ends the cycle.
     *
     * @return 0, always; nothing is changed or released
     */
    public static native int finalAnalysis();

    /**
     * From the next {@link #makeAnalysis(String)} on, stops an analyser, and
     * all it started, that has not ended that long after its start; its
     * output and error files are removed and the run gives 0.
     *
     * @param milliseconds the limit; 0 (the value at load) for none
     * @return 0, or -1 for a negative value, which changes nothing
     */
    public static native int setAnalysisTimeLimit(int milliseconds);

    /**
     * How the last run's analyser ended.
     *
     * @return its exit code (0 to 255 on Linux, the whole code on Windows),
     *         128 + N when signal N ended it, or -1 when that is not known (no
     *         run, a run that gave 0, a host that ignores SIGCHLD)
     */
    public static native int getAnalysisExitStatus();
}
