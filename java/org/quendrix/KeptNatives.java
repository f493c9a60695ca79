package org.quendrix;

/**
 * The natives of kept analyser processes. A handle names one process,
 * started over an instance's native state (its settings and its watch,
 * which a stop of the state ends it through). The process's driver makes
 * the calls one at a time; any other thread calls only {@link #end}, under
 * the monitor of the Java process that owns the handle, which
 * {@link #free} is called under too.
 */
final class KeptNatives {
    static {
        NativeLoader.load();
    }

    private KeptNatives() {}

    /** What {@link #await} finds ready: the output has bytes (or has ended). */
    static final int READABLE = 1;
    /** The input takes bytes (or its reader has gone). */
    static final int WRITABLE = 2;
    /** The process has ended. */
    static final int ENDED = 4;

    /**
     * Starts the analyser of the native state slot as a kept process, run
     * number run under its watch, its standard input and output pipes of
     * the library's and its standard error a nameless file (or the state's
     * error file): the handle, or 0 with the system's words in message[0].
     */
    static native long start(long slot, long run, byte[][] message);

    /** Writes up to count bytes of bytes from from on without waiting: how many it took, -1 once its input is closed. */
    static native int write(long handle, byte[] bytes, int from, int count);

    /** Reads what the process wrote on its standard output into into without waiting: the count, 0 for none, -1 at its end. */
    static native int read(long handle, byte[] into);

    /** Waits up to milliseconds for the output, the input (where writing) or the end: the bits of what is ready, -1 on failure. */
    static native int await(long handle, boolean writing, int milliseconds);

    /** Closes the process's standard input. */
    static native void closeInput(long handle);

    /** Whether the process has ended. */
    static native boolean ended(long handle);

    /** Ends the process with all it started; never waits. */
    static native void end(long handle);

    /** Waits for the process's end and reaps it, once: its exit status, -1 where none is known. */
    static native int finish(long handle);

    /** What the process wrote on its standard error since the last call, its first 64 KiB. */
    static native byte[] errors(long handle);

    /** Ends, reaps and frees the process. */
    static native void free(long handle);
}
