package org.quendrix;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * A text as the input file's bytes, in one instance's charset: refused
 * with the index of a character that the charset cannot encode, framed by
 * the markers in the charset where the library cannot write them itself,
 * and a long text encoded a chunk at a time, with a look between two at
 * whether the run is to stop.
 */
final class TextEncoder {
    /** Throws the run's failure where it is to stop (an interrupt, a close()). */
    interface Stop {
        void check() throws AnalysisException;
    }

    private final Charset charset;
    /** The charset was not given: ISO 8859-1, strictly. */
    private final boolean defaultCharset;
    /** The text between the marker lines, or alone. */
    private final boolean framed;
    /** Whether the bytes that encode gives are the whole input file, else the text that the library frames. */
    final boolean wholeFile;

    /** byteLines: see OutputLines.byteLines; the library then writes the markers. */
    TextEncoder(Charset charset, boolean defaultCharset, boolean framed, boolean byteLines) {
        this.charset = charset;
        this.defaultCharset = defaultCharset;
        this.framed = framed;
        wholeFile = !byteLines || !framed;
    }

    private static byte[] bytesOf(ByteBuffer bytes) {
        return bytes.hasArray() && bytes.arrayOffset() == 0 && bytes.limit() == bytes.array().length
                ? bytes.array()
                : Arrays.copyOfRange(bytes.array(), bytes.arrayOffset(), bytes.arrayOffset() + bytes.limit());
    }

    /**
     * The input file's bytes for text: the text alone, which the library
     * frames, or, where the markers are not their ASCII bytes, the whole
     * file, markers and line ends (CR LF on Windows) in the charset; not
     * framed, the text alone, which is the whole file.
     */
    byte[] encode(String text, Stop stop) throws AnalysisException {
        byte[] bytes = encodeStrictly(text, stop);
        if (!wholeFile || !framed) return bytes;
        String whole = AnalyserNatives.OPENING_MARKER + text + AnalyserNatives.CLOSING_MARKER;
        if (AnalyserNatives.WINDOWS) whole = whole.replace("\n", "\r\n");
        return encodeStrictly(whole, stop);
    }

    /** Characters encoded between two looks at an interrupt or a close(). */
    private static final int ENCODE_CHUNK = 1 << 20;

    /**
     * Encodes text in the charset; a character that it cannot encode is
     * refused with its index. A long text is encoded a chunk at a time, and
     * an interrupt of the calling thread or a close() between two ends it.
     */
    private byte[] encodeStrictly(String text, Stop stop) throws AnalysisException {
        if (charset.equals(StandardCharsets.ISO_8859_1)) {
            if (text.length() <= ENCODE_CHUNK) return latin1(text, 0, text.length());
            byte[] bytes = new byte[text.length()];
            for (int from = 0; from < text.length(); from += ENCODE_CHUNK) {
                stop.check();
                int to = Math.min(text.length(), from + ENCODE_CHUNK);
                System.arraycopy(latin1(text, from, to), 0, bytes, from, to - from);
            }
            return bytes;
        }
        CharsetEncoder encoder = charset.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
        CharBuffer in = CharBuffer.wrap(text);
        // A long text in UTF-8 into an array of its exact size, which is not
        // copied again at the end.
        long size = text.length() > ENCODE_CHUNK && charset.equals(StandardCharsets.UTF_8) ? utf8Length(text, stop)
                : (long) Math.ceil(text.length() * (double) encoder.averageBytesPerChar()) + 16;
        ByteBuffer out = ByteBuffer.allocate((int) Math.min(MAX_ARRAY, size));
        for (;;) {
            boolean last = text.length() - in.position() <= ENCODE_CHUNK;
            in.limit(last ? text.length() : in.position() + ENCODE_CHUNK);
            CoderResult result = encoder.encode(in, out, last);
            if (result.isOverflow()) {
                out = grown(out, text);
            } else if (result.isError()) {
                throw unencodable(text, in.position(), null);
            } else if (last) {
                break;
            } else {
                stop.check();
            }
        }
        while (encoder.flush(out).isOverflow()) out = grown(out, text);
        out.flip();
        return bytesOf(out);
    }

    /** The bytes of text in UTF-8, a surrogate counted as half of its pair's four (a lone one is refused). */
    private static long utf8Length(String text, Stop stop) throws AnalysisException {
        long length = 0;
        for (int from = 0; from < text.length(); from += ENCODE_CHUNK) {
            stop.check();
            int to = Math.min(text.length(), from + ENCODE_CHUNK);
            for (int at = from; at < to; at++) {
                char c = text.charAt(at);
                // A pair's two units take four bytes: two each.
                length += c < 0x80 ? 1 : c < 0x800 ? 2 : Character.isSurrogate(c) ? 2 : 3;
            }
        }
        return length;
    }

    /** The largest Java array that every JVM makes. */
    private static final int MAX_ARRAY = Integer.MAX_VALUE - 8;

    private static ByteBuffer grown(ByteBuffer out, String text) {
        if (out.capacity() >= MAX_ARRAY) {
            throw new IllegalArgumentException("The text of " + text.length() + " characters takes more than "
                    + MAX_ARRAY + " bytes in its charset");
        }
        ByteBuffer larger = ByteBuffer.allocate((int) Math.min(MAX_ARRAY, 2L * out.capacity() + 16));
        out.flip();
        return larger.put(out);
    }

    /** Characters [from, to) of text in ISO 8859-1; one above U+00FF is refused with its index in text. */
    private byte[] latin1(String text, int from, int to) {
        String part = from == 0 && to == text.length() ? text : text.substring(from, to);
        // The JDK's own encoding, which writes '?' for what it cannot.
        byte[] bytes = part.getBytes(StandardCharsets.ISO_8859_1);
        if (bytes.length == part.length() && !holdsReplacement(bytes, part)) return bytes;
        for (int at = from; at < to; at++) {
            if (text.charAt(at) > 0xFF) throw unencodable(text, at, null);
        }
        return bytes;
    }

    private static boolean holdsReplacement(byte[] bytes, String text) {
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] == '?' && text.charAt(i) != '?') return true;
        }
        return false;
    }

    private IllegalArgumentException unencodable(String text, int at, Exception cause) {
        String refusal = charset + " cannot encode the character U+"
                + String.format("%04X", text.codePointAt(Math.min(at, text.length() - 1))) + " at index " + at
                + " of the text";
        if (defaultCharset) refusal += " (" + charset + " is the default: give the builder a charset(...) that can)";
        return new IllegalArgumentException(refusal, cause);
    }
}
