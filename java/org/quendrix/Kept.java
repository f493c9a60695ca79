package org.quendrix;

import java.time.Duration;
import java.util.Objects;

/**
 * How a kept analyser is kept: {@link Analyser.Builder#kept(Kept)} starts
 * the analyser once for a run at once (up to
 * {@link Analyser.Builder#concurrency(int) concurrency(n)} processes, each
 * started when a text first needs it) and keeps it running; each text goes
 * to its standard input, and its answer is read from its standard output
 * up to the answer's end, which this says how to find. No work file is
 * written. Immutable: each option gives a new one.
 *
 * <pre>{@code
 * // MeCab ends the answer of each input line with a line "EOS".
 * Analyser mecab = Analyser.builder().commandLine(List.of("mecab"))
 *         .charset(StandardCharsets.UTF_8).kept(Kept.lineEnd("EOS")).build();
 * // hunspell -a prints one banner line first, ends each line's answer with
 * // an empty line, and takes a line that starts with "^" for text alone.
 * Analyser spell = Analyser.builder().commandLine(List.of("hunspell", "-d", "en_US", "-a"))
 *         .kept(Kept.lineEnd("").skipFirstLines(1).linePrefix("^")).build();
 * // lt-proc -z reads texts that each end in a NUL, and ends each answer with a NUL.
 * Analyser lt = Analyser.builder().commandLine(List.of("lt-proc", "-z", "eng.automorf.bin"))
 *         .kept(Kept.nulEnd()).build();
 * }</pre>
 *
 * <p>Answers are the program's own lines, decoded strictly in the
 * instance's charset as for any run. A process that ends during a text fails
 * it with {@link AnalysisException.Reason#ENDED}; the time limit counts per
 * text, and a text past it ends the process with all it started
 * ({@link AnalysisException.Reason#TIME_LIMIT}); an interrupt, a cancel, a
 * future completed from outside and {@code close()} end the process too, so
 * that no later text ever gets a line of that text's answer; and output that
 * no text asked for (after an answer's end) ends the process. In each case
 * the next text starts a new one. Every kept process is started as every
 * analyser is, so {@code close()}, the JVM's end and its death end it with
 * all it started. Kept analysers are not offered on Windows.
 */
public final class Kept {
    /** Whether answers end with a NUL, else with a line. */
    final boolean nulEnd;
    /** The line that ends each input line's answer, for lineEnd. */
    final String endLine;
    final int skipFirstLines;
    final String linePrefix;
    /** 0 for no limit. */
    final long textsPerProcess;
    /** Null for none. */
    final Duration idleEnd;
    final int inFlight;

    private Kept(boolean nulEnd, String endLine, int skipFirstLines, String linePrefix, long textsPerProcess,
            Duration idleEnd, int inFlight) {
        this.nulEnd = nulEnd;
        this.endLine = endLine;
        this.skipFirstLines = skipFirstLines;
        this.linePrefix = linePrefix;
        this.textsPerProcess = textsPerProcess;
        this.idleEnd = idleEnd;
        this.inFlight = inFlight;
    }

    /**
     * Texts sent line by line, each input line's answer ending with a line
     * equal to line: a line end is added to a text that has none (the empty
     * text is one empty line), and the text's result is the lines of all
     * its input lines' answers, each end line included, in order. A CR
     * before an LF is the input line's own, sent as it is; in the answer it
     * is removed, as for any run. For MeCab ({@code "EOS"}), hunspell and
     * aspell {@code -a} ({@code ""}, with {@link #skipFirstLines(int)
     * skipFirstLines(1)} and {@link #linePrefix(String) linePrefix("^")}).
     *
     * @param line the end of each line's answer, without a line end
     * @return the way to keep it
     * @throws IllegalArgumentException for a line that holds a line end
     */
    public static Kept lineEnd(String line) {
        Objects.requireNonNull(line, "line");
        if (line.indexOf('\n') >= 0 || line.indexOf('\r') >= 0) {
            throw new IllegalArgumentException("an end line with a line end in it: \"" + line + "\"");
        }
        return new Kept(false, line, 0, "", 0, null, 1);
    }

    /**
     * Each text sent as it is and then one NUL byte; its answer is
     * everything up to the next NUL byte, split into lines as for any run.
     * For lttoolbox's {@code lt-proc -z} and {@code apertium -z}. A text
     * with a NUL character is refused with an
     * {@link IllegalArgumentException}, nothing sent.
     *
     * @return the way to keep it
     */
    public static Kept nulEnd() {
        return new Kept(true, null, 0, "", 0, null, 1);
    }

    /**
     * The first lines that each new process prints are nobody's answer (a
     * banner, such as hunspell's and aspell's one line).
     *
     * @param lines how many, 0 (the default) or more
     * @return a copy with it
     * @throws IllegalArgumentException for a negative count
     */
    public Kept skipFirstLines(int lines) {
        if (lines < 0) throw new IllegalArgumentException("a negative count of first lines: " + lines);
        return new Kept(nulEnd, endLine, lines, linePrefix, textsPerProcess, idleEnd, inFlight);
    }

    /**
     * Each input line is sent with prefix before it (hunspell's and
     * aspell's {@code "^"}, so that a line that starts with {@code *},
     * {@code &}, {@code @}, {@code #}, {@code !}, {@code %}, {@code -},
     * {@code +} or {@code ~} is text, not a command).
     *
     * @param prefix what goes before each line, without a line end
     * @return a copy with it
     * @throws IllegalStateException with {@link #nulEnd()}, which has no lines
     * @throws IllegalArgumentException for a prefix with a line end
     */
    public Kept linePrefix(String prefix) {
        Objects.requireNonNull(prefix, "prefix");
        if (nulEnd) throw new IllegalStateException("linePrefix(\"" + prefix + "\") with nulEnd(): its texts are not sent by lines");
        if (prefix.indexOf('\n') >= 0 || prefix.indexOf('\r') >= 0) {
            throw new IllegalArgumentException("a line prefix with a line end in it: \"" + prefix + "\"");
        }
        return new Kept(nulEnd, endLine, skipFirstLines, prefix, textsPerProcess, idleEnd, inFlight);
    }

    /**
     * After this many texts a process is ended, and the next text starts a
     * new one: for an analyser that grows or leaks as it goes.
     *
     * @param texts 1 or more; without it a process serves texts as long as it lives
     * @return a copy with it
     * @throws IllegalArgumentException for fewer than 1
     */
    public Kept textsPerProcess(long texts) {
        if (texts < 1) throw new IllegalArgumentException("textsPerProcess(" + texts + "): at least 1");
        return new Kept(nulEnd, endLine, skipFirstLines, linePrefix, texts, idleEnd, inFlight);
    }

    /**
     * A process without a text for this long is ended, and the next text
     * starts a new one: so that an instance idle for long holds no memory
     * of the analyser's.
     *
     * @param idle more than zero, at most {@link Integer#MAX_VALUE} milliseconds; without it a process waits for texts as long as the instance is open
     * @return a copy with it
     * @throws IllegalArgumentException for zero, a negative or a too long span
     */
    public Kept idleEnd(Duration idle) {
        Objects.requireNonNull(idle, "idle");
        if (idle.isZero() || idle.isNegative() || idle.compareTo(Duration.ofMillis(Integer.MAX_VALUE)) > 0) {
            throw new IllegalArgumentException("idleEnd(" + idle + "): above zero, at most 24 days");
        }
        return new Kept(nulEnd, endLine, skipFirstLines, linePrefix, textsPerProcess, idle, inFlight);
    }

    /**
     * Up to texts at once in one process, written one after the other and
     * answered in order while the analyser reads ahead; further texts wait
     * their turn as runs do. With more than 1, a text's time limit counts
     * from the moment its answer is awaited (the text ahead of it answered).
     *
     * @param texts from 1 (the default) to 1024
     * @return a copy with it
     * @throws IllegalArgumentException for a count out of that range
     */
    public Kept inFlight(int texts) {
        if (texts < 1 || texts > 1024) throw new IllegalArgumentException("inFlight(" + texts + "): from 1 to 1024");
        return new Kept(nulEnd, endLine, skipFirstLines, linePrefix, textsPerProcess, idleEnd, texts);
    }

    @Override
    public String toString() {
        StringBuilder shown = new StringBuilder(nulEnd ? "Kept.nulEnd()" : "Kept.lineEnd(\"" + endLine + "\")");
        if (skipFirstLines > 0) shown.append(".skipFirstLines(").append(skipFirstLines).append(')');
        if (!linePrefix.isEmpty()) shown.append(".linePrefix(\"").append(linePrefix).append("\")");
        if (textsPerProcess > 0) shown.append(".textsPerProcess(").append(textsPerProcess).append(')');
        if (idleEnd != null) shown.append(".idleEnd(").append(idleEnd).append(')');
        if (inFlight > 1) shown.append(".inFlight(").append(inFlight).append(')');
        return shown.toString();
    }
}
