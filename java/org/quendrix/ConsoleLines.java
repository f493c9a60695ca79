package org.quendrix;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.util.function.Consumer;

/** One console stream's bytes as lines, to its consumer. */
final class ConsoleLines {
    /** The most characters of a console line handed on in one piece. */
    private static final int MOST_CONSOLE_LINE = 1 << 28;

    /** The console's bytes read (and decoded) at a time: small, since each run with a consumer makes its own. */
    static final int CONSOLE_CHUNK = 4 * 1024;

    private static final System.Logger LOGGER = System.getLogger("org.quendrix");

    private final int which;
    private final Consumer<? super String> consumer;
    private final CharsetDecoder decoder;
    private final ByteBuffer in = ByteBuffer.allocate(CONSOLE_CHUNK);
    private final CharBuffer out = CharBuffer.allocate(CONSOLE_CHUNK);
    private final StringBuilder line = new StringBuilder();
    /** The consumer threw: it gets no more of this run. */
    private boolean failed;

    ConsoleLines(int which, Consumer<? super String> consumer, Charset charset) {
        this.which = which;
        this.consumer = consumer;
        decoder = charset.newDecoder().onMalformedInput(CodingErrorAction.REPLACE)
                .onUnmappableCharacter(CodingErrorAction.REPLACE);
    }

    void read(long handle, byte[] chunk) {
        for (;;) {
            int got = AnalyserNatives.readConsole(handle, which, chunk);
            if (got <= 0) return;
            decode(chunk, got, false);
        }
    }

    /** The last line, without a line end, and what the decoder held. */
    void end() {
        decode(new byte[0], 0, true);
        if (line.length() > 0) hand(line.toString());
        line.setLength(0);
    }

    private void decode(byte[] bytes, int count, boolean last) {
        for (int at = 0; at < count || last; ) {
            int taken = Math.min(count - at, in.remaining());
            in.put(bytes, at, taken).flip();
            at += taken;
            boolean end = last && at == count;
            while (decoder.decode(in, out, end).isOverflow()) split();
            if (end) {
                while (decoder.flush(out).isOverflow()) split();
            }
            split();
            in.compact();
            if (end) return;
        }
    }

    /** Hands on each whole line of what was decoded, keeping the rest. */
    private void split() {
        out.flip();
        while (out.hasRemaining()) {
            char c = out.get();
            if (c != '\n') {
                // A line too long for a string goes on in parts.
                if (line.length() == MOST_CONSOLE_LINE) {
                    hand(line.toString());
                    line.setLength(0);
                }
                line.append(c);
                continue;
            }
            int length = line.length();
            hand(line.substring(0, length > 0 && line.charAt(length - 1) == '\r' ? length - 1 : length));
            line.setLength(0);
        }
        out.clear();
    }

    private void hand(String whole) {
        if (failed) return;
        try {
            consumer.accept(whole);
        } catch (RuntimeException | Error e) {
            failed = true;
            LOGGER.log(System.Logger.Level.WARNING, "The consumer of the analyser's standard "
                    + (which == 0 ? "output" : "error") + " threw; it gets no more lines of this run", e);
        }
    }
}
