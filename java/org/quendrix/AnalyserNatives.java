package org.quendrix;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;

/**
 * The natives of the analyser instances. A handle names one instance's
 * native state; the calls on one handle are made one at a time, but for
 * {@link #stop}, and none after {@link #free}.
 */
final class AnalyserNatives {
    static {
        NativeLoader.load();
    }

    private AnalyserNatives() {}

    static final boolean WINDOWS = System.getProperty("os.name", "").startsWith("Windows");
    /**
     * How names and the system's messages are written as bytes: on Windows
     * UTF-8 (the library turns them into the wide names), elsewhere the
     * encoding in which the JVM itself names files.
     */
    static final Charset NAMES = WINDOWS ? StandardCharsets.UTF_8 : systemNames();

    /** Why open failed: the first element of its failure array. */
    static final int NO_MEMORY = 1;
    static final int BAD_FOLDER = 2;
    static final int NO_INPUT_FILE = 3;
    static final int LONG_COMMAND_LINE = 4;
    static final int BAD_COMMAND_LINE = 5;
    static final int NO_PROGRAM = 6;

    private static Charset systemNames() {
        String name = System.getProperty("sun.jnu.encoding");
        try {
            if (name != null) return Charset.forName(name);
        } catch (IllegalArgumentException unknown) {
            // the JVM's default below
        }
        return Charset.defaultCharset();
    }

    /**
     * Makes an instance: its folder (by name on Windows, as bytes elsewhere),
     * its command line (null: the folder's trelk.ini, else the default) and
     * time limit. The handle, or 0 with the cause and the system's error in
     * failure.
     */
    static native long open(String folder, byte[] folderBytes, byte[] commandLine, int timeLimit, int[] failure);

    /**
     * The same for a command line of words: each word's bytes and a zero
     * byte after it.
     */
    static native long openWords(String folder, byte[] folderBytes, byte[] words, int timeLimit, int[] failure);

    static native byte[] commandLine(long handle);

    /**
     * Lets handle take the work files' lock together with the instance
     * with, whose runs may overlap with its own; false when there is no
     * memory for it.
     */
    static native boolean shareLock(long handle, long with);

    /**
     * Sends the analyser's standard output and error to files (null: the
     * JVM's own), emptied first or appended to, and gives it an
     * environment (NAME=VALUE strings, each ending in a zero byte; null:
     * the JVM's). False when there is no memory for it, or a name cannot be
     * written in the system's terms.
     */
    static native boolean console(long handle, byte[] outputTo, boolean outputAppends, byte[] errorTo,
            boolean errorAppends, byte[] environment);

    /**
     * Runs the analyser on the text's bytes, between the markers that the
     * library writes, or, framed, on the whole input file's bytes as they
     * are: 0, or the reason's ordinal plus 1.
     */
    static native int analyse(long handle, byte[] text, boolean framed);

    /**
     * The one waiter for the ends of every run's analyser, or 0 where the
     * system has none (Linux before 5.3, Windows): then analyse waits.
     */
    static native long waiterOpen();

    /**
     * Blocks until at least one run begun with the waiter has ended, and
     * puts their run numbers into runs: their count, or -1 when the wait
     * failed.
     */
    static native int waiterWait(long waiter, long[] runs);

    /**
     * Starts the analyser on the text as analyse does, as run number run,
     * and returns at once: 0 once it runs (the waiter then tells run at its
     * end, and finish gives the result), else minus the reason's ordinal
     * plus 1: the run's failure.
     */
    static native int begin(long handle, byte[] text, boolean framed, long waiter, long run);

    /** The result of a begun run once its analyser has ended: as analyse gives it. */
    static native int finish(long handle);

    /**
     * Ends run number run if it runs still, with all it started: at its time
     * limit, or, interrupted, as an interrupt ends it. From any thread.
     */
    static native void endRun(long handle, long run, boolean interrupted);

    /** Whether the analyser of the run begun on handle has ended (or never started). */
    static native boolean hasEnded(long handle);

    /** The message of the last failure. */
    static native byte[] failure(long handle);

    /** The last run's error file, its first 64 KiB. */
    static native byte[] errorText(long handle);

    static native int exitStatus(long handle);

    /** The next bytes of the output into buffer: their count, 0 at its end, -1 when it cannot be read. */
    static native int readOutput(long handle, byte[] buffer);

    /** Closes the output and removes the work files. */
    static native void discard(long handle);

    /** Stops the run in progress and any later one; may be called from any thread. */
    static native void stop(long handle);

    static native void free(long handle);

    /** The system's words for an error that open gave. */
    static native byte[] systemMessage(int error);
}
