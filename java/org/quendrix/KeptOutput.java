package org.quendrix;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A run's whole output as it was read, for {@link AnalysisResult}: its
 * bytes kept once, in the pieces that each read gave, and its lines decoded
 * from them on first need, so that a result whose lines nobody asks for
 * holds the output's bytes alone.
 */
final class KeptOutput {
    /** No output: no bytes, no lines. */
    static final KeptOutput NONE = new KeptOutput(List.of(), 0, null);

    private final List<byte[]> pieces;
    private final long size;
    /** Decodes the lines; null for NONE. */
    private final OutputLines decoder;
    /** The lines once decoded, else null; guarded by this. */
    private List<String> lines;

    KeptOutput(List<byte[]> pieces, long size, OutputLines decoder) {
        this.pieces = pieces;
        this.size = size;
        this.decoder = decoder;
        if (decoder == null) lines = List.of();
    }

    long size() {
        return size;
    }

    /** Whether the last byte is 0x0A: the line end of a charset with byte lines. */
    boolean endsInLineFeed() {
        if (size == 0) return false;
        byte[] last = pieces.get(pieces.size() - 1);
        return last[last.length - 1] == '\n';
    }

    /** The bytes in one new array. */
    byte[] bytes() {
        if (size > OutputLines.MOST_LINE_BYTES) {
            throw new IllegalStateException("The output's " + size + " bytes are more than a Java array holds");
        }
        if (pieces.size() == 1) return pieces.get(0).clone();
        byte[] all = new byte[(int) size];
        int at = 0;
        for (byte[] piece : pieces) {
            System.arraycopy(piece, 0, all, at, piece.length);
            at += piece.length;
        }
        return all;
    }

    /** The pieces one after another, as a source of the output's bytes into chunk. */
    OutputLines.Source source(byte[] chunk) {
        return new OutputLines.Source() {
            private int piece;
            private int offset;

            @Override
            public int next() {
                if (piece == pieces.size()) return 0;
                byte[] from = pieces.get(piece);
                int count = Math.min(chunk.length, from.length - offset);
                System.arraycopy(from, offset, chunk, 0, count);
                offset += count;
                if (offset == from.length) {
                    piece++;
                    offset = 0;
                }
                return count;
            }
        };
    }

    /**
     * The lines, decoded at the first call. The run read them once already
     * wherever their decoding could fail, so that a failure is its own.
     */
    synchronized List<String> lines() {
        if (lines != null) return lines;
        List<String> decoded = new ArrayList<>();
        byte[] chunk = new byte[(int) Math.max(1, Math.min(AnalyserNatives.OUTPUT_CHUNK, size))];
        try {
            decoder.read(source(chunk), chunk, decoded::add, 0, "");
        } catch (AnalysisException e) {
            throw new IllegalStateException("lines that decoded at the run no longer do", e);
        }
        lines = java.util.Collections.unmodifiableList(decoded);
        return lines;
    }

    /**
     * Whether the run must read the lines once itself: where their decoding
     * can fail (or a line be longer than a string), and where the line end
     * is not the byte 0x0A alone.
     */
    boolean readAtRun() {
        return decoder.mayFail() || !decoder.byteLines || size > OutputLines.MOST_LINE_BYTES;
    }

    /** Pieces for a kept output, as the reads give them. */
    static final class Pieces {
        final List<byte[]> pieces = new ArrayList<>();
        long size;

        void add(byte[] chunk, int count) {
            pieces.add(Arrays.copyOf(chunk, count));
            size += count;
        }
    }
}
