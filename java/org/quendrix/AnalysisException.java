package org.quendrix;

import java.io.IOException;
import java.util.Objects;

/**
 * A run of an {@link Analyser} that did not come to a result. Its message
 * names the file or the command line concerned (its words quoted as a POSIX
 * shell reads them, with the run's own work files) and, where there is one,
 * the system's own reason. An analyser that ends with an exit status other
 * than 0, or that a signal ends, fails its run with
 * {@link Reason#EXIT_STATUS}, but for the statuses that
 * {@link Analyser.Builder#acceptExitStatus} accepts.
 */
public final class AnalysisException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Why a run failed. */
    public enum Reason {
        /**
         * Another process, or another instance on the same folder, holds the
         * input file. Nothing was touched; the run may be tried again.
         */
        FOLDER_BUSY,
        /**
         * The input file cannot be written (or opened to lock it), or, in a
         * folder of the user's ({@link Analyser.Builder#folder}), a file that
         * the library did not make is there already: it is left as it is,
         * and nothing is written.
         */
        INPUT,
        /**
         * The analyser cannot be started, or the wait for its end failed (it
         * was ended then): the message names the command line and the
         * system's reason.
         */
        START,
        /** The analyser ran past the time limit and was stopped, with all it started. */
        TIME_LIMIT,
        /**
         * The command line names an output file that the analyser did not
         * write, or that cannot be read. The message gives the analyser's exit
         * status, the first line of its error file and, where the run kept
         * its standard output, the last lines that it wrote there. Also, in
         * a folder of the user's, an output or error file that the library
         * did not make is there already: it is left as it is, and the run
         * fails before anything is written.
         */
        OUTPUT,
        /** The instance was closed before or while the run went on. */
        CLOSED,
        /**
         * The calling thread was interrupted before or during the run (a
         * {@code Future.cancel(true)}, an {@code ExecutorService.shutdownNow()}):
         * the analyser and all it started were ended, and the work files
         * removed. The thread's interrupt status stays set.
         */
        INTERRUPTED,
        /**
         * A {@link Kept kept} analyser ended before its answer to the text
         * was whole: the exception has its exit status (-1 where none is
         * known) and what it wrote on standard error during the text. The
         * next text starts a new process.
         */
        ENDED,
        /**
         * The analyser ended by itself with an exit status that the
         * instance does not accept (by default every status but 0; see
         * {@link Analyser.Builder#acceptExitStatus}), or a signal ended it
         * ({@link #signal()}, which no status accepts). Its output was not
         * read; the message gives the status or the signal and the first
         * line of the error text, which {@link #errorText()} holds whole.
         */
        EXIT_STATUS
    }

    /** Why the run failed. */
    private final Reason reason;
    /** The analyser's exit status, or -1. */
    private final int exitStatus;
    /** The signal that ended the analyser, or 0. */
    private final int signal;
    /** The error file's first bytes, decoded, or "". */
    private final String errorText;

    /**
     * A failure of the given kind.
     *
     * @param reason why the run failed
     * @param message what failed, in words
     */
    public AnalysisException(Reason reason, String message) {
        this(reason, message, -1, "");
    }

    /**
     * A failure of the given kind, with what the analyser left to tell.
     *
     * @param reason why the run failed
     * @param message what failed, in words
     * @param exitStatus the analyser's exit status, or -1 where it is not known
     * @param errorText the first bytes of its error file, decoded, or ""
     */
    public AnalysisException(Reason reason, String message, int exitStatus, String errorText) {
        this(reason, message, exitStatus, 0, errorText);
    }

    /**
     * A failure of the given kind, with what the analyser left to tell and
     * the signal that ended it.
     *
     * @param reason why the run failed
     * @param message what failed, in words
     * @param exitStatus the analyser's exit status, or -1 where it is not known
     * @param signal the number of the signal that ended it, or 0
     * @param errorText the first bytes of its error file, decoded, or ""
     */
    public AnalysisException(Reason reason, String message, int exitStatus, int signal, String errorText) {
        super(message);
        this.reason = Objects.requireNonNull(reason, "reason");
        this.exitStatus = exitStatus;
        this.signal = signal;
        this.errorText = Objects.requireNonNull(errorText, "errorText");
    }

    /**
     * Why the run failed.
     *
     * @return the reason, never null
     */
    public Reason reason() {
        return reason;
    }

    /**
     * How the analyser ended, where it ended by itself: its exit status
     * (128 + N for a signal N, as in {@link AnalysisResult#exitStatus()});
     * -1 where it did not start, or the library ended it
     * ({@link Reason#TIME_LIMIT}, {@link Reason#CLOSED},
     * {@link Reason#INTERRUPTED}), or it is not known.
     *
     * @return the exit status, or -1
     */
    public int exitStatus() {
        return exitStatus;
    }

    /**
     * The signal that ended the analyser (9 for SIGKILL, say), told apart
     * from an exit status of 128 + N that a program may give by itself; 0
     * where it ended by itself, where the library ended it, where it did not
     * start, or on Windows, whose programs end with an exit code alone.
     * Such a run fails with {@link Reason#EXIT_STATUS}, whatever the
     * instance accepts.
     *
     * @return the signal's number, or 0
     */
    public int signal() {
        return signal;
    }

    /**
     * The first 64 KiB of the analyser's error file and, unless the
     * builder sent it elsewhere, of its standard error after it, decoded in
     * the instance's charset as {@link AnalysisResult#errorText()} is; ""
     * where there is none, or the run failed before the analyser ended.
     *
     * @return the error text, never null
     */
    public String errorText() {
        return errorText;
    }
}
