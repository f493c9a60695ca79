package org.quendrix;

import java.nio.charset.Charset;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Consumer;

/**
 * One run's console files (its standard output's and error's), read
 * into lines while its analyser runs and once it has ended; one reader
 * at a time, which holds no lock while it hands the lines on.
 */
final class ConsoleTap {
    /** The native state whose consumer the current thread is in, or null. */
    private static final ThreadLocal<NativeState> CONSUMING = new ThreadLocal<>();

    private final NativeState owner;
    private final long handle;
    private final ConsoleLines[] streams = new ConsoleLines[2];
    private final byte[] chunk = new byte[ConsoleLines.CONSOLE_CHUNK];
    /** Guards reading and finished, never held while a consumer is called. */
    private final ReentrantLock lock = new ReentrantLock();
    private final Condition unread = lock.newCondition();
    /** Whether a thread reads (and hands on) the console now. */
    private boolean reading;
    private boolean finished;

    ConsoleTap(NativeState owner, long handle, Consumer<? super String> output, Consumer<? super String> error,
            Charset charset) {
        this.owner = owner;
        this.handle = handle;
        if (output != null) streams[0] = new ConsoleLines(0, output, charset);
        if (error != null) streams[1] = new ConsoleLines(1, error, charset);
    }

    /** Whether the current thread is in a consumer of a run of owner's, where a run of owner's would wait for itself. */
    static boolean inConsumerOf(NativeState owner) {
        return CONSUMING.get() == owner;
    }

    /** Reads what has come, and hands on its whole lines; nothing where another thread reads it now. */
    void poll() {
        if (!claim(false)) return;
        NativeState outer = CONSUMING.get();
        CONSUMING.set(owner);
        try {
            for (ConsoleLines lines : streams) {
                if (lines != null) lines.read(handle, chunk);
            }
        } finally {
            CONSUMING.set(outer);
            unclaim(false);
        }
    }

    /**
     * Once the analyser has ended: after the reading in progress, if any,
     * reads and hands on the rest, the last line without a line end
     * included, and closes the console files.
     */
    void finish() {
        if (!claim(true)) return;
        NativeState outer = CONSUMING.get();
        CONSUMING.set(owner);
        try {
            for (ConsoleLines lines : streams) {
                if (lines != null) lines.read(handle, chunk);
            }
            for (ConsoleLines lines : streams) {
                if (lines != null) lines.end();
            }
        } finally {
            CONSUMING.set(outer);
            unclaim(true);
            AnalyserNatives.closeConsole(handle);
        }
    }

    /** Takes the reading for the current thread: false once finished, or, unless it waits, while another reads. */
    private boolean claim(boolean waits) {
        lock.lock();
        try {
            // Parked, should the thread be virtual; the reader's consumer returns in its time.
            while (waits && reading && !finished) unread.awaitUninterruptibly();
            if (reading || finished) return false;
            reading = true;
            return true;
        } finally {
            lock.unlock();
        }
    }

    private void unclaim(boolean finishing) {
        lock.lock();
        try {
            reading = false;
            if (finishing) finished = true;
            unread.signalAll();
        } finally {
            lock.unlock();
        }
    }
}
