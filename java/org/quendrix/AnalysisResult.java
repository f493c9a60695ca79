package org.quendrix;

import java.time.Duration;
import java.util.List;

/** What one run of an {@link Analyser} gave. */
public final class AnalysisResult {
    /** The output's bytes and lines, or none where a consumer had the lines. */
    private final KeptOutput output;
    private final boolean lastLineEnded;
    private final int exitStatus;
    private final String errorText;
    private final Duration duration;

    AnalysisResult(KeptOutput output, boolean lastLineEnded, int exitStatus, String errorText, Duration duration) {
        this.output = output;
        this.lastLineEnded = lastLineEnded;
        this.exitStatus = exitStatus;
        this.errorText = errorText;
        this.duration = duration;
    }

    /**
     * The lines of the analyser's output, each whole, its line end (LF or
     * CR LF) removed; a last line without a line end counts. Empty when the
     * lines were handed to a consumer, or when the command line names no
     * output file. Decoded from the output's bytes at the first call (a
     * failure to decode them failed the run already).
     *
     * @return the lines, an unmodifiable list
     */
    public List<String> lines() {
        return output.lines();
    }

    /**
     * The analyser's output as it is, byte for byte: its line ends (LF,
     * CR LF or any other) and bytes that do not decode included, as the
     * analyser wrote them. The result keeps the output once, as these
     * bytes, and {@link #lines()} are decoded from them. Empty when the
     * lines were handed to a consumer, or when the command line names no
     * output file.
     *
     * @return the bytes, in a new array at each call
     * @throws IllegalStateException for an output of more bytes than a Java
     *         array holds (about 2 GiB), whose lines alone can be had
     */
    public byte[] bytes() {
        return output.bytes();
    }

    /**
     * Whether the output ended with a line end (LF, or CR LF): false when
     * its last line has none, and for an empty output. Told for a run whose
     * lines went to a consumer too.
     *
     * @return whether the last line has its line end
     */
    public boolean lastLineEnded() {
        return lastLineEnded;
    }

    /**
     * How the analyser ended: its exit code (0 to 255 on Linux, the whole
     * exit code on Windows), 128 + N when signal N ended it (Linux), or -1
     * when that is not known (a host that ignores SIGCHLD).
     *
     * @return the exit status
     */
    public int exitStatus() {
        return exitStatus;
    }

    /**
     * The first 64 KiB of the analyser's error file, decoded with the
     * instance's charset.
     *
     * @return the error text; empty when there was none
     */
    public String errorText() {
        return errorText;
    }

    /**
     * The run's time, from the start of the input file to the end of its
     * output (with a consumer, the time its calls took included).
     *
     * @return the run's duration
     */
    public Duration duration() {
        return duration;
    }
}
