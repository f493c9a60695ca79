package org.quendrix;

import java.nio.charset.Charset;
import java.util.function.Consumer;

/**
 * One run's console files (its standard output's and error's), read
 * into lines while its analyser runs and once it has ended; one reader
 * at a time.
 */
final class ConsoleTap {
    private final long handle;
    private final ConsoleLines[] streams = new ConsoleLines[2];
    private final byte[] chunk = new byte[ConsoleLines.CONSOLE_CHUNK];
    private boolean finished;

    ConsoleTap(long handle, Consumer<? super String> output, Consumer<? super String> error, Charset charset) {
        this.handle = handle;
        if (output != null) streams[0] = new ConsoleLines(0, output, charset);
        if (error != null) streams[1] = new ConsoleLines(1, error, charset);
    }

    /** Reads what has come, and hands on its whole lines. */
    synchronized void poll() {
        if (finished) return;
        for (ConsoleLines lines : streams) {
            if (lines != null) lines.read(handle, chunk);
        }
    }

    synchronized void finish() {
        if (finished) return;
        poll();
        finished = true;
        for (ConsoleLines lines : streams) {
            if (lines != null) lines.end();
        }
        AnalyserNatives.closeConsole(handle);
    }
}
