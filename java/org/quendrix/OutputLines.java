package org.quendrix;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.function.Consumer;

/**
 * The analyser's output as lines, for one instance's charset and rule for
 * bytes that do not decode: split on its 0x0A bytes and each line decoded
 * whole where the charset allows it, else decoded as one stream and split
 * on its decoded line ends.
 */
final class OutputLines {
    /** Where the output's bytes come from: the next of them into the chunk, their count, 0 at the end. */
    interface Source {
        int next() throws AnalysisException;
    }

    private final Charset charset;
    private final CodingErrorAction malformed;
    /** See hasByteLines. */
    final boolean byteLines;
    /** The analyser's command line, for the messages. */
    private final String commandLine;

    OutputLines(Charset charset, CodingErrorAction malformed, String commandLine) {
        this.charset = charset;
        this.malformed = malformed;
        this.commandLine = commandLine;
        byteLines = hasByteLines(charset);
    }

    /**
     * Whether a charset writes the markers and the line end as their ASCII
     * bytes, and a byte 0x0A is never part of another character: then the
     * library writes the markers, and the output is split on its 0x0A bytes.
     */
    static boolean hasByteLines(Charset charset) {
        if (charset.equals(StandardCharsets.ISO_8859_1) || charset.equals(StandardCharsets.UTF_8)
                || charset.equals(StandardCharsets.US_ASCII)) {
            return true;
        }
        CharsetEncoder encoder = charset.newEncoder();
        if (encoder.maxBytesPerChar() != 1.0f) return false;
        String ascii = AnalyserNatives.OPENING_MARKER + AnalyserNatives.CLOSING_MARKER + "\r";
        try {
            ByteBuffer bytes = encoder.encode(CharBuffer.wrap(ascii));
            byte[] encoded = new byte[bytes.remaining()];
            bytes.get(encoded);
            return Arrays.equals(encoded, ascii.getBytes(StandardCharsets.US_ASCII));
        } catch (CharacterCodingException e) {
            return false;
        }
    }

    /**
     * Whether a line's decoding can fail: where bytes that do not decode
     * are reported, in a charset that does not decode every byte.
     */
    boolean mayFail() {
        return malformed == CodingErrorAction.REPORT && !charset.equals(StandardCharsets.ISO_8859_1);
    }

    /**
     * Splits the output into lines as it comes, each decoded whole: whether
     * its last line ended with a line end (false for no output).
     */
    boolean read(Source source, byte[] chunk, Consumer<? super String> eachLine, int exitStatus, String errorText)
            throws AnalysisException {
        if (!byteLines) return readDecodedLines(source, chunk, eachLine, exitStatus, errorText);
        // The last byte of the last read, taken per read outside the loop of
        // the lines: a change to that loop moved the JIT's code for it.
        int[] last = {-1};
        readByteLines(() -> {
            int got = source.next();
            if (got > 0) last[0] = chunk[got - 1];
            return got;
        }, chunk, eachLine, exitStatus, errorText);
        return last[0] == '\n';
    }

    /** The same for a charset with byte lines: the output split on its 0x0A bytes. */
    private void readByteLines(Source source, byte[] chunk, Consumer<? super String> eachLine, int exitStatus,
            String errorText) throws AnalysisException {
        byte[] line = new byte[256];
        int length = 0;
        // Where the line being read starts in the output file, and its number.
        long lineStart = 0;
        long lineNumber = 1;
        try {
            for (;;) {
                int got = source.next();
                if (got == 0) break;
                int start = 0;
                for (int i; (i = lineFeed(chunk, start, got)) >= 0; ) {
                    int lineLength = length + i - start;
                    if (length == 0) {
                        eachLine.accept(lineOf(chunk, start, i - start));
                    } else {
                        line = append(line, length, chunk, start, i - start);
                        eachLine.accept(lineOf(line, 0, lineLength));
                        length = 0;
                    }
                    lineStart += lineLength + 1;
                    lineNumber++;
                    start = i + 1;
                }
                if (start < got) {
                    line = append(line, length, chunk, start, got - start);
                    length += got - start;
                }
            }
            if (length > 0) eachLine.accept(lineOf(line, 0, length));
        } catch (MalformedLine bad) {
            throw malformedFailure(lineNumber, lineStart + bad.at, exitStatus, errorText);
        } catch (LineTooLong tooLong) {
            throw new AnalysisException(AnalysisException.Reason.OUTPUT, "Line " + lineNumber
                    + " of the output is longer than a Java string can be (" + MOST_LINE_BYTES + " bytes): \""
                    + commandLine + "\"", exitStatus, errorText);
        }
    }

    /**
     * Where the next line feed of bytes from..to is, or -1: a loop of its
     * own, so that the JIT compiles it once and keeps it, whatever the
     * lines' lengths do to the profile of the loop that hands them on.
     */
    private static int lineFeed(byte[] bytes, int from, int to) {
        for (int i = from; i < to; i++) {
            if (bytes[i] == '\n') return i;
        }
        return -1;
    }

    /** A line that holds a byte sequence the charset cannot decode, at index at of its bytes. */
    private static final class MalformedLine extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final long at;

        MalformedLine(long at) {
            super(null, null, false, false);
            this.at = at;
        }
    }

    private AnalysisException malformedFailure(long lineNumber, long offset, int exitStatus, String errorText) {
        return new AnalysisException(AnalysisException.Reason.OUTPUT, "The output holds bytes that " + charset
                + " cannot decode, on line " + lineNumber + " at byte offset " + offset + " of the output file: \""
                + commandLine + "\"", exitStatus, errorText);
    }

    /**
     * The same for a charset in which a line end is not the byte 0x0A alone
     * (UTF-16, UTF-32, EBCDIC): the output is decoded as one stream, and
     * split on its decoded line ends.
     */
    private boolean readDecodedLines(Source source, byte[] chunk, Consumer<? super String> eachLine, int exitStatus,
            String errorText)
            throws AnalysisException {
        CharsetDecoder decoder = charset.newDecoder().onMalformedInput(malformed).onUnmappableCharacter(malformed);
        ByteBuffer in = ByteBuffer.allocate(2 * AnalyserNatives.OUTPUT_CHUNK);
        CharBuffer out = CharBuffer.allocate(AnalyserNatives.OUTPUT_CHUNK);
        StringBuilder line = new StringBuilder();
        // The lines handed on, and whether the last character decoded was a line feed.
        long[] handed = {0, 0};
        Consumer<String> counted = whole -> {
            handed[0]++;
            eachLine.accept(whole);
        };
        try {
            readDecodedLines(source, chunk, decoder, in, out, line, counted, handed, exitStatus, errorText);
        } catch (LineTooLong tooLong) {
            throw new AnalysisException(AnalysisException.Reason.OUTPUT, "Line " + (handed[0] + 1)
                    + " of the output is longer than a Java string can be: \"" + commandLine + "\"", exitStatus,
                    errorText);
        }
        if (line.length() > 0) eachLine.accept(line.toString());
        return line.length() == 0 && handed[1] != 0;
    }

    private void readDecodedLines(Source source, byte[] chunk, CharsetDecoder decoder, ByteBuffer in, CharBuffer out, StringBuilder line,
            Consumer<String> counted, long[] handed, int exitStatus, String errorText) throws AnalysisException {
        // The output file's bytes that have left in, before its position.
        long consumed = 0;
        for (boolean end = false; !end; ) {
            int got = source.next();
            end = got == 0;
            in.put(chunk, 0, got).flip();
            CoderResult result;
            while ((result = decoder.decode(in, out, end)).isOverflow()) split(out, line, counted, handed);
            if (!result.isError() && end) {
                while ((result = decoder.flush(out)).isOverflow()) split(out, line, counted, handed);
            }
            split(out, line, counted, handed);
            if (result.isError()) throw malformedFailure(handed[0] + 1, consumed + in.position(), exitStatus, errorText);
            consumed += in.position();
            in.compact();
        }
    }

    /**
     * Hands on each whole line of what was decoded, keeping the rest in
     * line; handed[1] tells whether the last character was a line feed.
     */
    private static void split(CharBuffer decoded, StringBuilder line, Consumer<? super String> eachLine,
            long[] handed) {
        decoded.flip();
        if (decoded.hasRemaining()) handed[1] = decoded.get(decoded.limit() - 1) == '\n' ? 1 : 0;
        if ((long) line.length() + decoded.remaining() > MOST_LINE_BYTES && decoded.toString().indexOf('\n') < 0) {
            throw new LineTooLong();
        }
        while (decoded.hasRemaining()) {
            char c = decoded.get();
            if (c != '\n') {
                line.append(c);
                continue;
            }
            int length = line.length();
            eachLine.accept(line.substring(0, length > 0 && line.charAt(length - 1) == '\r' ? length - 1 : length));
            line.setLength(0);
        }
        decoded.clear();
    }

    private static byte[] append(byte[] line, int length, byte[] from, int start, int count) {
        if (length + (long) count > line.length) line = Arrays.copyOf(line, grownCapacity(line.length, length + (long) count));
        System.arraycopy(from, start, line, length, count);
        return line;
    }

    /** The most bytes that a line of the output may have: what a Java array (and string) can hold. */
    static final int MOST_LINE_BYTES = Integer.MAX_VALUE - 8;

    /**
     * The capacity for a line's bytes that must hold needed: twice the
     * current one, or more where needed is more, at most MOST_LINE_BYTES;
     * a line longer than that is no string (LineTooLong).
     */
    static int grownCapacity(int current, long needed) {
        if (needed > MOST_LINE_BYTES) throw new LineTooLong();
        return (int) Math.min(MOST_LINE_BYTES, Math.max(needed, 2L * current));
    }

    /** A line of the output longer than a Java string can be. */
    static final class LineTooLong extends RuntimeException {
        private static final long serialVersionUID = 1L;

        LineTooLong() {
            super(null, null, false, false);
        }
    }

    /**
     * A line's bytes decoded, its CR removed. A U+FFFD in the JDK's own
     * decoding (which replaces) may stand for bytes that do not decode: the
     * line is then decoded anew by the instance's rule for them.
     */
    private String lineOf(byte[] bytes, int start, int length) {
        if (length > 0 && bytes[start + length - 1] == '\r') length--;
        String line = new String(bytes, start, length, charset);
        if (malformed == CodingErrorAction.REPLACE || line.indexOf('\uFFFD') < 0) return line;
        CharsetDecoder decoder = charset.newDecoder().onMalformedInput(malformed).onUnmappableCharacter(malformed);
        ByteBuffer in = ByteBuffer.wrap(bytes, start, length);
        CharBuffer out = CharBuffer.allocate((int) Math.min(Integer.MAX_VALUE - 8L,
                (long) Math.ceil(length * (double) decoder.maxCharsPerByte()) + 1));
        CoderResult result = decoder.decode(in, out, true);
        if (!result.isError()) result = decoder.flush(out);
        if (result.isError()) throw new MalformedLine(in.position() - start);
        return out.flip().toString();
    }
}
