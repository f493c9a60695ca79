package org.quendrix;

import java.time.Duration;
import java.util.List;

/** What one run of an {@link Analyser} gave. */
public final class AnalysisResult {
    private final List<String> lines;
    private final int exitStatus;
    private final String errorText;
    private final Duration duration;

    AnalysisResult(List<String> lines, int exitStatus, String errorText, Duration duration) {
        this.lines = List.copyOf(lines);
        this.exitStatus = exitStatus;
        this.errorText = errorText;
        this.duration = duration;
    }

    /**
     * The lines of the analyser's output, each whole, its line end (LF or
     * CR LF) removed; a last line without a line end counts. Empty when the
     * lines were handed to a consumer, or when the command line names no
     * output file.
     *
     * @return the lines, an unmodifiable list
     */
    public List<String> lines() {
        return lines;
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
