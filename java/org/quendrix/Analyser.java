package org.quendrix;

import java.io.File;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.function.IntPredicate;

/**
 * An analyser: the external analyser program run on one text per call, in
 * a work folder of its own, with a command line, a time limit and a charset
 * of its own. One {@link #analyse(String)} does the whole cycle: it writes
 * the text into the input work file (between a {@code <text>} line and a
 * {@code </text>} line where the command line names its files by
 * {@code -i}, {@code -o} and {@code -e}; see {@link Builder#framed(boolean)}),
 * starts the analyser in the work folder, waits for its end, reads its
 * whole output and removes the work files.
 *
 * <p>MeCab, which takes its input file by position and its output file by
 * {@code -o}, with placeholders for the work files:
 *
 * <pre>{@code
 * try (Analyser mecab = Analyser.builder().charset(StandardCharsets.UTF_8)
 *         .commandLine(List.of("mecab", "-o", "{output}", "{input}")).build()) {
 *     for (String line : mecab.analyse("吾輩は猫である。").lines()) {
 *         System.out.println(line);    // each word, a tab, its part of speech...; then EOS
 *     }
 * }
 * }</pre>
 *
 * <p>hunspell and aspell, which read their standard input and write their
 * standard output, as they are called by hand:
 *
 * <pre>{@code
 * Analyser hunspell = Analyser.builder().charset(StandardCharsets.UTF_8)
 *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
 *         .commandLine(List.of("hunspell", "-d", "en_US", "-a")).build();
 * Analyser aspell = Analyser.builder().charset(StandardCharsets.UTF_8)
 *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
 *         .commandLine(List.of("aspell", "-a", "--lang=en", "--encoding=utf-8")).build();
 * // hunspell.analyse("The quick brwn fox").lines(): its banner ("@(#) International Ispell ..."),
 * // "*", "*", "& brwn 3 10: brawn, brown, bran", "*", ""
 * }</pre>
 *
 * <p>With {@link Builder#kept(Kept)} the analyser is started once and kept
 * running instead, each text going to its standard input and its answer
 * read from its standard output (see {@link Kept} for MeCab, hunspell and
 * lttoolbox kept).
 *
 * <p>An instance is safe to share between threads: it runs as many texts at
 * once as its {@link Builder#concurrency(int) concurrency} (1 by default),
 * and further calls wait their turn. Calls on different instances run at
 * once. Instances print
 * nothing; every failure is an {@link AnalysisException} with its
 * {@link AnalysisException.Reason reason}. The native library is loaded on
 * the first {@link #builder()}{@code .build()}: a library that cannot be
 * loaded is an {@link UnsatisfiedLinkError} there, and a
 * {@link NoClassDefFoundError} on later tries.
 */
public final class Analyser implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();
    /** The most runs that one analyser runs at once. */
    public static final int MAX_CONCURRENCY = 1024;
    /** The most bytes of a command line given as one string, as the system writes it (trelk.ini's first line alike). */
    public static final int MAX_COMMAND_LINE_BYTES = 259;

    /**
     * How the text reaches the analyser and its result comes back.
     *
     * <p>{@link #FILES}, the default: the command line names the work
     * files, by {@code -i}, {@code -o} and {@code -e}, or, for a program
     * with options of its own, by placeholders. MeCab takes its input file
     * by position and its output file by {@code -o}; hunspell and aspell,
     * which write their result to their standard output, through a shell
     * that sends it to the output file:
     *
     * <pre>{@code
     * Analyser mecab = Analyser.builder().charset(StandardCharsets.UTF_8).exchange(Analyser.Exchange.FILES)
     *         .commandLine(List.of("mecab", "-o", "{output}", "{input}")).build();
     * Analyser hunspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .commandLine(List.of("/bin/sh", "-c", "exec hunspell -d en_US -a <\"$0\" >\"$1\"", "{input}", "{output}"))
     *         .build();
     * Analyser aspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .commandLine(List.of("/bin/sh", "-c", "exec aspell -a --lang=en <\"$0\" >\"$1\"", "{input}", "{output}"))
     *         .build();
     * }</pre>
     *
     * <p>{@link #STANDARD_STREAMS}: each program as it is called by hand in
     * a pipe, reading its standard input and writing its standard output:
     *
     * <pre>{@code
     * Analyser mecab = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .exchange(Analyser.Exchange.STANDARD_STREAMS).commandLine("mecab").build();
     * Analyser hunspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
     *         .commandLine(List.of("hunspell", "-d", "en_US", "-a")).build();
     * Analyser aspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
     *         .commandLine(List.of("aspell", "-a", "--lang=en", "--encoding=utf-8")).build();
     * }</pre>
     *
     * <p>With either, the text alone is the input file unless the command
     * line names its files by {@code -i}, {@code -o} and {@code -e}
     * ({@link Builder#framed(boolean)}).
     */
    public enum Exchange {
        /** Work files that the command line names (by -i, -o and -e, or placeholders). */
        FILES,
        /**
         * The analyser's standard input is the input work file, its standard
         * output the output work file, and its standard error the error work
         * file, each opened by the library as a file (no pipe); the command
         * line names none of them.
         */
        STANDARD_STREAMS
    }

    private final NativeState state;
    /** The turns of its runs, one per run at once. */
    private final Turns turns;
    /** Reads its runs' console where consumers take it. */
    private final ConsoleReader console = new ConsoleReader();
    private final Cleaner.Cleanable cleanable;
    private final Path folder;
    private final String commandLine;
    private final Charset charset;
    /** Milliseconds, 0 for none. */
    private final int timeLimit;
    /** The output's lines, in the charset. */
    private final OutputLines output;
    /** The input file's bytes, in the charset. */
    private final TextEncoder encoder;
    /** The kept processes, or null for a process per text. */
    private final KeptRuns keptRuns;
    /** Where the analyser's console lines go, or null: its standard output's, its standard error's. */
    private final Consumer<? super String> outputLines;
    private final Consumer<? super String> errorLines;
    /** The exit statuses that are results, or null for 0 alone. */
    private final IntPredicate acceptedExitStatus;
    /** The command line as a shell reads it, with the first run's work files: for messages. */
    private final String shownLine;

    /**
     * A builder for an analyser.
     *
     * @return a builder with no folder, command line or time limit set, and the byte rule for its charset
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * Settings for an {@link Analyser}; each has a default. MeCab with the
     * charset of its dictionary, a time limit and four runs at once;
     * hunspell with a dictionary found through its environment; aspell
     * with a dictionary of its own folder, on its standard streams:
     *
     * <pre>{@code
     * Analyser mecab = Analyser.builder()
     *         .charset(StandardCharsets.UTF_8)                  // without one: ISO 8859-1, strictly
     *         .commandLine(List.of("mecab", "-o", "{output}", "{input}"))
     *         .timeLimit(Duration.ofSeconds(30))                // TIME_LIMIT beyond it
     *         .concurrency(4)                                   // four texts at once, each with files of its own
     *         .build();
     * Analyser hunspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
     *         .environment("DICPATH", "/usr/share/hunspell")     // where hunspell looks for en_US
     *         .commandLine(List.of("hunspell", "-d", "en_US", "-a")).build();
     * Analyser aspell = Analyser.builder().charset(StandardCharsets.UTF_8)
     *         .exchange(Analyser.Exchange.STANDARD_STREAMS)
     *         .commandLine(List.of("aspell", "-a", "--lang=en", "--encoding=utf-8"))
     *         .malformedOutput(CodingErrorAction.REPLACE)       // U+FFFD for bytes that are not UTF-8
     *         .build();
     * }</pre>
     */
    public static final class Builder {
        Path folder;
        String commandLine;
        List<String> commandWords;
        int timeLimit;
        Charset charset;
        /** The output's charset where it is not the text's, or null. */
        Charset outputCharset;
        int concurrency = 1;
        /** Whether the markers frame the text, or null for the exchange's default. */
        Boolean framed;
        CodingErrorAction malformedOutput = CodingErrorAction.REPORT;
        Exchange exchange = Exchange.FILES;
        /** Whether standardOutput or standardError was set. */
        boolean consoleSet;
        /** Where each console stream goes; null (the default) for a console file of the run's own. */
        ProcessBuilder.Redirect standardOutput;
        ProcessBuilder.Redirect standardError;
        /** The exit statuses that are results, or null for 0 alone. */
        IntPredicate acceptedExitStatus;
        /** Where the console's lines go in place of a redirect, or null. */
        Consumer<? super String> outputLines;
        Consumer<? super String> errorLines;
        /** The changes to the JVM's environment, in their order; a null value removes. */
        final Map<String, String> environment = new LinkedHashMap<>();
        /** How the analyser is kept running, or null for a process per text. */
        Kept kept;
        /** Whether exchange, framed or standardOutput was set (none combines with kept). */
        boolean exchangeSet;
        boolean framedSet;
        boolean standardOutputSet;

        private Builder() {}

        /**
         * The work folder: the relative work-file names of the command line,
         * and the analyser's current folder, are in it. Without one, build()
         * makes a new private folder (its owner's only) under
         * {@code java.io.tmpdir}, which close() removes with all that is left
         * in it.
         *
         * @param folder an existing folder that may be written
         * @return this builder
         */
        public Builder folder(Path folder) {
            this.folder = Objects.requireNonNull(folder, "folder");
            return this;
        }

        /**
         * The analyser's command line: words separated by blanks, the first
         * naming the program, {@code -i}, {@code -o} and {@code -e} followed
         * by the input, output and error work files. Without one, the first
         * line of the folder's {@code trelk.ini}, else the default
         * {@code zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt}.
         *
         * @param commandLine the command line, at most {@value #MAX_COMMAND_LINE_BYTES} bytes as the
         *        system writes it
         * @return this builder
         */
        public Builder commandLine(String commandLine) {
            this.commandLine = Objects.requireNonNull(commandLine, "commandLine");
            this.commandWords = null;
            return this;
        }

        /**
         * The analyser's command line as words, each an argument as it is:
         * any characters, blanks and quotes included, of any length. The
         * first names the program; the words after the first whole words
         * {@code -i}, {@code -o} and {@code -e} are the input, output and
         * error work files. Or, where any word holds {@code {input}},
         * {@code {output}} or {@code {error}}, each of these, wherever it
         * stands in a word, is replaced by that work file's name, which the
         * library chooses ({@code in.txt}, {@code out.txt}, {@code err.txt}
         * in the work folder, {@code in-2.txt} and so on for the runs at
         * once), and no word counts as {@code -i}, {@code -o} or {@code -e};
         * {@code {input}} and {@code {output}} are then needed, and without
         * {@code {error}} there is no error file. A word that holds one of
         * them literally is taken for the placeholder. In place of
         * {@link #commandLine(String)}.
         *
         * @param words the words, at least the program's and {@code -i} with the input file, or placeholders
         * @return this builder
         * @throws IllegalArgumentException for no words, or a word with a zero character
         */
        public Builder commandLine(List<String> words) {
            List<String> copy = List.copyOf(Objects.requireNonNull(words, "words"));
            if (copy.isEmpty()) throw new IllegalArgumentException("a command line of no words");
            for (String word : copy) {
                if (word.indexOf('\0') >= 0) throw new IllegalArgumentException("a word holds a zero character: " + copy);
            }
            this.commandWords = copy;
            this.commandLine = null;
            return this;
        }

        /**
         * Stops an analyser that has not ended this long after its start,
         * with every process it started; zero (the default) sets no limit.
         *
         * @param limit at most {@link Integer#MAX_VALUE} milliseconds, not negative; rounded up to whole milliseconds
         * @return this builder
         * @throws IllegalArgumentException for a negative or too long limit
         */
        public Builder timeLimit(Duration limit) {
            Objects.requireNonNull(limit, "limit");
            if (limit.isNegative()) throw new IllegalArgumentException("a negative time limit: " + limit);
            long milliseconds;
            try {
                milliseconds = limit.plusNanos(999_999).toMillis();
            } catch (ArithmeticException tooLong) {
                milliseconds = Long.MAX_VALUE;
            }
            if (milliseconds > Integer.MAX_VALUE) throw new IllegalArgumentException("a time limit over 24 days: " + limit);
            this.timeLimit = (int) milliseconds;
            return this;
        }

        /**
         * How texts become the input file's bytes and the output's bytes
         * become lines: the whole input file is in the charset, markers and
         * line ends included, and the output is split on its decoded line
         * ends, so a character of several bytes is never cut and UTF-16,
         * UTF-32 or EBCDIC come back whole. Without one, ISO 8859-1,
         * strictly: a character beyond U+00FF is refused, and each byte of
         * the output comes back as the character of the same value. An
         * output in another charset takes {@link #outputCharset(Charset)}.
         *
         * @param charset any charset that Java can encode and decode
         * @return this builder
         * @throws IllegalArgumentException for a charset that cannot encode
         */
        public Builder charset(Charset charset) {
            Objects.requireNonNull(charset, "charset");
            if (!charset.canEncode()) throw new IllegalArgumentException(charset + " cannot encode");
            this.charset = charset;
            return this;
        }

        /**
         * The charset of the analyser's output where it is not the text's,
         * for an analyser that reads one charset and writes another, such as
         * a converter; without one, the output is in the
         * {@link #charset(Charset) charset} too. The input file stays in the
         * text's charset, and the output's lines are decoded in this one, by
         * the same rules (its line ends, {@link #malformedOutput}); the error
         * text and the console's lines stay in the text's charset.
         *
         * @param charset any charset that Java can decode
         * @return this builder
         */
        public Builder outputCharset(Charset charset) {
            this.outputCharset = Objects.requireNonNull(charset, "charset");
            return this;
        }

        /**
         * Where the analyser's standard output goes: {@code INHERIT} (the
         * JVM's own), {@code DISCARD}, {@code to(File)} (the file emptied
         * first at each run) or {@code appendTo(File)}. The file is opened
         * as each analyser starts; one that cannot be is a
         * {@link AnalysisException.Reason#START} failure. Without one (the
         * default), it goes to a file of the run's own that leaves nothing
         * on disk and never reaches the JVM's console: where the run then
         * finds no output file, its {@link AnalysisException.Reason#OUTPUT}
         * failure quotes the last lines that the analyser wrote there (an
         * analyser that writes its result to its standard output wants
         * {@link Exchange#STANDARD_STREAMS}).
         *
         * @param redirect where it goes; not {@code PIPE}, nor a redirect from a file
         * @return this builder
         * @throws IllegalArgumentException for {@code PIPE} or {@code from(File)}
         */
        public Builder standardOutput(ProcessBuilder.Redirect redirect) {
            this.standardOutput = consoleRedirect(redirect, "standardOutput");
            outputLines = null;
            consoleSet = true;
            standardOutputSet = true;
            return this;
        }

        /**
         * Hands each line of the analyser's standard output to eachLine, in
         * its order: whole, its line end removed, decoded in the charset
         * (a byte sequence that it cannot decode becomes U+FFFD). The
         * analyser writes to a file of the run's own that leaves nothing on
         * disk, so it never waits for the reading; a thread of the
         * analyser's own reads its runs' as it grows and calls eachLine there,
         * and the run's own thread hands on the rest once the analyser has
         * ended, before the run's result comes (a last line without a line
         * end included). What a program that the analyser started writes
         * after that end is dropped. An eachLine that throws is logged once
         * through {@link System.Logger} ({@code org.quendrix}) and gets no
         * more lines of that run; the run goes on. An eachLine that runs
         * this analyser again gets an {@link IllegalStateException}.
         *
         * @param eachLine takes each line; called by one thread at a time
         * @return this builder
         */
        public Builder standardOutput(Consumer<? super String> eachLine) {
            outputLines = Objects.requireNonNull(eachLine, "eachLine");
            standardOutput = ProcessBuilder.Redirect.INHERIT;
            consoleSet = true;
            standardOutputSet = true;
            return this;
        }

        /**
         * Hands each line of the analyser's standard error to eachLine, as
         * {@link #standardOutput(Consumer)} does.
         *
         * @param eachLine takes each line; called by one thread at a time
         * @return this builder
         */
        public Builder standardError(Consumer<? super String> eachLine) {
            errorLines = Objects.requireNonNull(eachLine, "eachLine");
            standardError = ProcessBuilder.Redirect.INHERIT;
            consoleSet = true;
            return this;
        }

        /**
         * Where the analyser's standard error goes, as for
         * {@link #standardOutput(ProcessBuilder.Redirect)}. Without one (the
         * default), it is kept as the error file is: its first bytes follow
         * the error file's in {@link AnalysisResult#errorText()} and
         * {@link AnalysisException#errorText()}, and its first line is in
         * the message of an {@link AnalysisException.Reason#EXIT_STATUS}
         * failure; {@code INHERIT} sends it to the JVM's own.
         *
         * @param redirect where it goes; not {@code PIPE}, nor a redirect from a file
         * @return this builder
         * @throws IllegalArgumentException for {@code PIPE} or {@code from(File)}
         */
        public Builder standardError(ProcessBuilder.Redirect redirect) {
            this.standardError = consoleRedirect(redirect, "standardError");
            errorLines = null;
            consoleSet = true;
            return this;
        }

        private static ProcessBuilder.Redirect consoleRedirect(ProcessBuilder.Redirect redirect, String what) {
            Objects.requireNonNull(redirect, what);
            switch (redirect.type()) {
                case INHERIT:
                case WRITE:
                case APPEND:
                    return redirect;
                case PIPE:
                    throw new IllegalArgumentException(what + "(PIPE): the analyser's console cannot be read"
                            + " here; its result is its output file (to(File) keeps the console's too)");
                default:
                    throw new IllegalArgumentException(what + "(" + redirect + "): a redirect from a file");
            }
        }

        /**
         * Sets a variable of the analyser's environment, which is the JVM's
         * otherwise, or removes it when value is null. The program itself
         * is still found along the JVM's own {@code PATH}.
         *
         * @param name the variable's name: not empty, without '=' or a zero character
         * @param value its value, without a zero character; null removes the variable
         * @return this builder
         * @throws IllegalArgumentException for such a name or value
         */
        public Builder environment(String name, String value) {
            Objects.requireNonNull(name, "name");
            if (name.isEmpty() || name.indexOf('=') >= 0 || name.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("not the name of an environment variable: \"" + name + "\"");
            }
            if (value != null && value.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("the value of " + name + " holds a zero character");
            }
            environment.put(name, value);
            return this;
        }

        /**
         * How many texts the analyser runs at once; further calls wait their
         * turn (interruptibly). Every run starts in the work folder, so
         * relative names in the command line resolve as with one. With more
         * than one, each run in progress has work files of its own: the
         * first keeps the command line's names, and the others' are chosen
         * by the library from them ({@code in.txt} becomes
         * {@code in-2.txt} for the second) and passed in the command line
         * in their place.
         *
         * @param runs from 1 (the default) to {@value #MAX_CONCURRENCY}
         * @return this builder
         * @throws IllegalArgumentException for a count out of that range
         */
        public Builder concurrency(int runs) {
            if (runs < 1 || runs > MAX_CONCURRENCY) {
                throw new IllegalArgumentException("a concurrency of " + runs + ": from 1 to " + MAX_CONCURRENCY);
            }
            this.concurrency = runs;
            return this;
        }

        /**
         * Whether the input file holds the text between a {@code <text>}
         * line and a {@code </text>} line (true), or the text alone (false):
         * its characters in the charset, with no line end added, for an
         * analyser that reads its input as it is. The default fits the
         * exchange: true where the command line names its work files by
         * {@code -i}, {@code -o} and {@code -e} (a command line as a string,
         * {@code trelk.ini}'s or the default, or words without
         * placeholders), whose analysers read the markers; false with
         * placeholders or {@link Exchange#STANDARD_STREAMS}, where the
         * analyser is a program such as MeCab or hunspell that would take
         * the marker lines for text.
         *
         * @param framed true for the markers, false for the text alone
         * @return this builder
         */
        public Builder framed(boolean framed) {
            this.framed = framed;
            framedSet = true;
            return this;
        }

        /**
         * What a byte sequence of the output that the charset cannot decode
         * does: {@link CodingErrorAction#REPORT} (the default) fails the run
         * with {@link AnalysisException.Reason#OUTPUT} and a message that
         * names its line and its byte offset in the output file;
         * {@link CodingErrorAction#REPLACE} gives U+FFFD in its place;
         * {@link CodingErrorAction#IGNORE} drops it. A line consumer has been
         * handed the lines before the bad one already. ISO 8859-1, the
         * default charset, decodes every byte.
         *
         * @param action REPORT, REPLACE or IGNORE
         * @return this builder
         */
        public Builder malformedOutput(CodingErrorAction action) {
            this.malformedOutput = Objects.requireNonNull(action, "action");
            return this;
        }

        /**
         * The exit statuses that are results, for an analyser that answers
         * with its status (as grep's 1 for no line found): a run that ends
         * with a status that accepted takes is a result that carries it in
         * {@link AnalysisResult#exitStatus()}. Without it, 0 alone is; any
         * other status fails the run with
         * {@link AnalysisException.Reason#EXIT_STATUS}, with the status and
         * the error text. A run that a signal ended (the analyser killed,
         * or crashed) is never a result, whatever accepted says: its exit
         * status of 128 + N cannot be told from one of the analyser's own,
         * so it is not asked, and the failure's
         * {@link AnalysisException#signal()} names the signal. A status
         * that is not known (-1: a host that ignores SIGCHLD) is not asked
         * either and is a result.
         *
         * @param accepted whether an exit status is a result; called once per run that ended by itself,
         *        on the thread that reads its output
         * @return this builder
         */
        public Builder acceptExitStatus(IntPredicate accepted) {
            this.acceptedExitStatus = Objects.requireNonNull(accepted, "accepted");
            return this;
        }

        /**
         * How the text reaches the analyser and its result comes back:
         * {@link Exchange#FILES} (the default), or
         * {@link Exchange#STANDARD_STREAMS}, where the analyser reads the
         * input work file as its standard input and writes its result to its
         * standard output (the output work file) and its messages to its
         * standard error (the error work file, {@link AnalysisResult#errorText()}).
         * The library names these files ({@code in.txt}, {@code out.txt},
         * {@code err.txt} in the work folder, {@code in-2.txt} and so on for
         * the runs at once), and the files' rules (regular files only, no
         * link of another user, their removal) hold as for the others; the
         * command line names none of them, so {@code -i}, {@code -o} and
         * {@code -e} are words like any other. It needs a command line of
         * its own, and takes no {@code standardOutput} or
         * {@code standardError}.
         *
         * @param exchange the way
         * @return this builder
         */
        public Builder exchange(Exchange exchange) {
            this.exchange = Objects.requireNonNull(exchange, "exchange");
            exchangeSet = true;
            return this;
        }

        /**
         * Keeps the analyser running: it is started once for a run at once
         * (up to {@link #concurrency(int) concurrency(n)} processes, each
         * started when a text first needs it), and each text goes to its
         * standard input and its answer is read from its standard output up
         * to the answer's end, as kept says; no work file is written. See
         * {@link Kept} for the three ways of MeCab, hunspell and lttoolbox.
         * It needs a command line of its own, without placeholders, and does
         * not combine with {@link #exchange(Exchange)}, {@link #framed(boolean)}
         * or {@code standardOutput(...)}. What the analyser writes on its
         * standard error during a text is that text's
         * {@link AnalysisResult#errorText()} (its lines handed to a
         * {@link #standardError(Consumer)} consumer at the text's end), or
         * goes to the file of a {@link #standardError(ProcessBuilder.Redirect)}
         * other than {@code INHERIT}. A kept run's result has the exit status
         * 0: its process runs on.
         *
         * @param kept how the answers end, and how long a process serves
         * @return this builder
         */
        public Builder kept(Kept kept) {
            this.kept = Objects.requireNonNull(kept, "kept");
            return this;
        }

        /** The most native states that a kept analyser opens: concurrency(n) times inFlight(k). */
        static final int MOST_KEPT_SLOTS = 4096;

        /** Refuses what does not combine with kept. */
        private void checkKept() {
            if (AnalyserNatives.WINDOWS) {
                throw new UnsupportedOperationException("kept(" + kept + ") is not offered on Windows");
            }
            String[] others = {exchangeSet ? "exchange(" + exchange + ")" : null, framedSet ? "framed(" + framed + ")" : null,
                standardOutputSet ? "standardOutput(...)" : null};
            for (String other : others) {
                if (other != null) throw new IllegalStateException("kept(" + kept + ") and " + other + " do not combine");
            }
            if (commandLine == null && commandWords == null) {
                throw new IllegalStateException("kept(" + kept + ") needs a commandLine of its own");
            }
            List<String> words = commandWords != null ? commandWords : List.of(commandLine);
            for (String word : words) {
                for (String placeholder : List.of("{input}", "{output}", "{error}")) {
                    if (word.contains(placeholder)) {
                        throw new IllegalStateException("kept(" + kept + ") and the placeholder " + placeholder
                                + " do not combine: a kept analyser reads its texts on its standard input");
                    }
                }
            }
            if ((long) concurrency * kept.inFlight > MOST_KEPT_SLOTS) {
                throw new IllegalStateException("concurrency(" + concurrency + ") with inFlight(" + kept.inFlight
                        + ") is more than " + MOST_KEPT_SLOTS + " texts at once");
            }
        }

        /**
         * Makes the analyser, with its native state. Nothing is written in
         * the folder and nothing started yet: the program is looked for
         * (along the JVM's {@code PATH}, or at the path that names it) and
         * the command line checked.
         *
         * @return the analyser, which must be closed
         * @throws IOException when the command line's program cannot be
         *         found or is no program that may be run (the message names
         *         the command line and the system's reason, as for
         *         {@code mecab} not installed); when the folder is not there
         *         or cannot be written (a
         *         {@link java.nio.file.FileSystemException} that names it);
         *         when the command line names no input file ({@code -i}) or,
         *         with placeholders, lacks {@code {input}} or
         *         {@code {output}}; when it is longer than
         *         {@value #MAX_COMMAND_LINE_BYTES} bytes (a
         *         string) or names a work file longer than 4095 bytes
         *         (words); when its work files cannot be renamed for runs at
         *         once; when it, a console file or an environment variable
         *         cannot be written in the system's encoding or holds a zero
         *         character; when {@code java.io.tmpdir} cannot be named or
         *         the private folder cannot be made there; or when there is
         *         no memory for the native state. The message names the
         *         folder or the command line (with where it came from:
         *         {@code trelk.ini} or the default)
         * @throws IllegalStateException for {@link Exchange#STANDARD_STREAMS}
         *         with {@code standardOutput} or {@code standardError} set, or
         *         without a command line; for {@link #kept(Kept)} with what
         *         does not combine with it (both named)
         * @throws UnsupportedOperationException for {@link #kept(Kept)} on Windows
         * @throws UnsatisfiedLinkError when the native library cannot be
         *         loaded, at the first build(); later tries throw
         *         {@link NoClassDefFoundError}
         */
        public Analyser build() throws IOException {
            if (kept != null) checkKept();
            if (exchange == Exchange.STANDARD_STREAMS) {
                if (consoleSet) {
                    throw new IllegalStateException("standardOutput and standardError are the work files with"
                            + " exchange(STANDARD_STREAMS): set neither");
                }
                if (commandLine == null && commandWords == null) {
                    throw new IllegalStateException("exchange(STANDARD_STREAMS) needs a commandLine of its own");
                }
            }
            return new Analyser(this);
        }
    }

    private Analyser(Builder builder) throws IOException {
        // The charset not given: ISO 8859-1, strictly.
        boolean defaultCharset = builder.charset == null;
        charset = defaultCharset ? StandardCharsets.ISO_8859_1 : builder.charset;
        outputLines = builder.outputLines;
        errorLines = builder.errorLines;
        timeLimit = builder.timeLimit;
        Path privateFolder = null;
        Path work;
        if (builder.folder != null) {
            work = builder.folder.toAbsolutePath();
        } else {
            work = privateFolder = Files.createTempDirectory(temporaryFolder(), "quendrix-").toAbsolutePath();
        }
        // A kept analyser's texts in flight each hold a state of their own,
        // whose words are taken as they are.
        SlotOpening.Settings settings = new SlotOpening.Settings(
                builder.concurrency * (builder.kept == null ? 1 : builder.kept.inFlight),
                builder.kept == null ? builder.exchange : Exchange.STANDARD_STREAMS,
                builder.commandLine, builder.commandWords, builder.timeLimit, builder.standardOutput,
                builder.standardError, builder.outputLines != null, builder.errorLines != null, builder.environment,
                builder.acceptedExitStatus);
        SlotOpening.Opened opened = SlotOpening.open(settings, work, privateFolder);
        long[] handles = opened.handles;
        String line = opened.commandLine;
        folder = work;
        commandLine = line;
        acceptedExitStatus = settings.acceptedExitStatus;
        shownLine = new String(AnalyserNatives.quotedCommandLine(handles[0]), AnalyserNatives.NAMES);
        Charset outputCharset = builder.outputCharset != null ? builder.outputCharset : charset;
        output = new OutputLines(outputCharset, builder.malformedOutput, shownLine);
        boolean framed = builder.framed != null ? builder.framed : framedByDefault(builder);
        encoder = new TextEncoder(charset, defaultCharset, framed,
                outputCharset.equals(charset) ? output.byteLines : OutputLines.hasByteLines(charset));
        state = new NativeState(handles, privateFolder);
        turns = new Turns(handles.length);
        keptRuns = builder.kept == null ? null : new KeptRuns(builder.kept, state, charset, defaultCharset,
                outputCharset, builder.malformedOutput, line, timeLimit, builder.errorLines);
        if (keptRuns != null) state.beforeFree = keptRuns::freeAll;
        EndOfJvm.register(state);
        cleanable = CLEANER.register(this, state);
    }

    /**
     * Whether the markers frame the text by default: only where the command
     * line names its work files by -i, -o and -e, not with placeholders
     * (any word that holds one) nor on the standard streams.
     */
    private static boolean framedByDefault(Builder builder) {
        if (builder.exchange == Exchange.STANDARD_STREAMS) return false;
        if (builder.commandWords == null) return true;
        for (String word : builder.commandWords) {
            for (String placeholder : PLACEHOLDERS) {
                if (word.contains(placeholder)) return false;
            }
        }
        return true;
    }

    /** What stands for a work file inside a command line's word. */
    private static final String[] PLACEHOLDERS = {"{input}", "{output}", "{error}"};

    /** java.io.tmpdir, where private folders are made. */
    private static Path temporaryFolder() throws IOException {
        String name = System.getProperty("java.io.tmpdir");
        try {
            return Path.of(name);
        } catch (InvalidPathException e) {
            throw new IOException("java.io.tmpdir cannot be named in the system's encoding of file names ("
                    + AnalyserNatives.NAMES + "): \"" + name + "\"", e);
        }
    }

    /**
     * The work folder.
     *
     * @return its absolute path
     */
    public Path folder() {
        return folder;
    }

    /**
     * The command line in force, as it was given or as trelk.ini or the
     * default settled it.
     *
     * @return the command line
     */
    public String commandLine() {
        return commandLine;
    }

    /**
     * Runs the analyser on text and reads its whole output. An interrupt of
     * the calling thread, before the run or while it waits its turn, runs or
     * reads, ends it with {@link AnalysisException.Reason#INTERRUPTED}: the
     * analyser and all it started are ended, the work files removed, and the
     * interrupt status stays set.
     *
     * @param text the text; every character is written (a zero character included)
     * @return the lines of the output, the exit status and the error text
     * @throws AnalysisException when the run fails; see its reasons
     * @throws IllegalArgumentException when the charset (without one, ISO
     *         8859-1) cannot encode a character of text; no work file is
     *         touched then
     * @throws IllegalStateException when called from within a consumer of
     *         this analyser's own run
     */
    public AnalysisResult analyse(String text) throws AnalysisException {
        return run(text, null);
    }

    /**
     * Runs the analyser on text as {@link #analyse(String)} does, without
     * holding the calling thread: the future completes with the result, or
     * exceptionally with the run's {@link AnalysisException} (or the
     * {@link IllegalArgumentException} of a text that the charset cannot
     * encode). Whoever else completes it ({@code cancel} either way,
     * {@code complete}, {@code completeExceptionally}, {@code orTimeout},
     * {@code completeOnTimeout}, {@code obtrude...}) stops the run as an
     * interrupt does: the analyser and all it started are ended, the work
     * files removed and the turn given to the next run; a run that still
     * waits for its turn never starts. Futures made from it
     * ({@code thenApply}, {@code copy()}) keep the JDK's own rules. The
     * future completes once its run has given its turn back, on a thread
     * that no other run needs, so a dependent may run this instance again
     * and may take its time. Runs
     * take their turns as the instance's calls do, in the order asked for.
     * Where the system tells a process's end through a descriptor (Linux 5.3
     * and later), a run in progress holds no thread: one thread of the
     * library's waits for every analyser, and a few read the outputs;
     * elsewhere each run takes a thread of the library's meanwhile.
     *
     * @param text the text; every character is written (a zero character included)
     * @return the run's result, to come
     * @throws IllegalStateException when called from within a consumer of
     *         this analyser's own run
     */
    public CompletableFuture<AnalysisResult> analyseAsync(String text) {
        Objects.requireNonNull(text, "text");
        refuseFromOwnConsumer("analyseAsync()");
        RunFuture future = new RunFuture();
        turns.queue(() -> {
            try {
                COMPLETIONS.execute(() -> startAsync(future, text));
            } catch (RuntimeException | Error noThread) {
                // No thread for it (the system's threads exhausted): it fails with START.
                turns.give();
                future.deliver(null, noThreadFailure(noThread));
            }
        }, future::onCancel);
        return future;
    }

    /** The failure of a run that the library could make no thread of its own for. */
    private static AnalysisException noThreadFailure(Throwable cause) {
        AnalysisException failure = new AnalysisException(AnalysisException.Reason.START,
                "The library could not start a thread of its own for the run: " + cause);
        failure.initCause(cause);
        return failure;
    }

    /**
     * An asynchronous run with its turn taken: it starts its analyser and
     * lets go of the thread; the waiter's word of its end has a completion
     * thread read its output.
     */
    private void startAsync(RunFuture future, String text) {
        Slot slot = future.isDone() ? null : state.take(ASYNC_RUN);
        if (slot == null) {
            turns.give();
            if (!future.isDone()) future.deliver(null, closedFailure());
            return;
        }
        if (keptRuns != null) {
            startKeptAsync(future, slot, text);
            return;
        }
        long handle = slot.handle;
        long start = System.nanoTime();
        Waiter.Begun begun;
        try {
            if (state.closed) throw closedFailure();
            startTap(slot);
            // Its text encoded and written here, where a completion from
            // outside interrupts them.
            begun = future.asRunner(() -> Waiter.ONE.begin(state, handle,
                    encoder.encode(text, this::stopWhileEncoding), encoder.wholeFile, timeLimit, false));
        } catch (AnalysisException | RuntimeException | Error e) {
            letGo(slot);
            future.deliver(null, e);
            return;
        }
        if (begun.reason != 0) {
            finishAsync(future, slot, begun.reason, start);
            return;
        }
        future.onCancel(() -> state.endRun(handle, begun.run, true));
        begun.end.thenRun(() -> {
            Runnable finish = () -> finishAsync(future, slot, Waiter.ONE.finish(handle, begun), start);
            try {
                COMPLETIONS.execute(finish);
            } catch (RuntimeException | Error noThread) {
                // No thread for it: here, then, on the thread that tells of the end.
                finish.run();
            }
        });
    }

    /**
     * A kept run's text, which holds no thread of its own: the process's
     * driver completes it, and a completion of its future from outside
     * abandons it.
     */
    private void startKeptAsync(RunFuture future, Slot slot, String text) {
        KeptRuns.Text prepared;
        try {
            if (state.closed) throw closedFailure();
            prepared = future.asRunner(() -> keptRuns.prepare(text, this::stopWhileEncoding));
        } catch (AnalysisException | RuntimeException | Error e) {
            letGo(slot);
            future.deliver(null, e);
            return;
        }
        keptRuns.analyseAsync(slot, prepared, future, (result, failure) -> {
            letGo(slot);
            future.deliver(result, failure);
        });
    }

    /** Reads the run's output, gives its turn back, and only then completes its future. */
    private void finishAsync(RunFuture future, Slot slot, int reason, long start) {
        AnalysisResult result = null;
        Throwable failure = null;
        try {
            result = collect(slot, reason, start, null);
        } catch (AnalysisException | RuntimeException | Error e) {
            failure = e;
        } finally {
            letGo(slot);
        }
        future.deliver(result, failure);
    }

    /** The holder of a slot that an asynchronous run holds, which no thread is. */
    private static final Thread ASYNC_RUN = new Thread("quendrix-asynchronous-run");

    /** The threads that read the output of asynchronous runs: a few, gone a minute after their last. */
    private static final ExecutorService COMPLETIONS = completions();

    private static ExecutorService completions() {
        int threads = Math.max(2, Math.min(8, Runtime.getRuntime().availableProcessors()));
        ThreadPoolExecutor pool = new ThreadPoolExecutor(threads, threads, 60, TimeUnit.SECONDS,
                new java.util.concurrent.LinkedBlockingQueue<>(), Daemons.named("quendrix-completion"));
        pool.allowCoreThreadTimeOut(true);
        return pool;
    }

    /**
     * Runs the analyser on text and hands each line of its output to
     * eachLine as it is read, without keeping it, so that an output of any
     * size needs no more memory than its longest line. When eachLine throws,
     * the run ends there: its work files are removed and the exception
     * reaches the caller.
     *
     * @param text the text; every character is written (a zero character included)
     * @param eachLine takes each line, its line end removed
     * @return the exit status and the error text; its lines() are empty
     * @throws AnalysisException when the run fails; see its reasons
     * @throws IllegalArgumentException when the charset (without one, ISO
     *         8859-1) cannot encode a character of text; no work file is
     *         touched then
     * @throws IllegalStateException when called from within a consumer of
     *         this analyser's own run
     */
    public AnalysisResult analyse(String text, Consumer<? super String> eachLine) throws AnalysisException {
        Objects.requireNonNull(eachLine, "eachLine");
        return run(text, eachLine);
    }

    /** A run whose output goes to eachLine, or, where that is null, is kept in the result. */
    private AnalysisResult run(String text, Consumer<? super String> eachLine) throws AnalysisException {
        refuseFromOwnConsumer("analyse()");
        KeptRuns.Text keptText = keptRuns == null ? null
                : keptRuns.prepare(Objects.requireNonNull(text, "text"), this::stopWhileEncoding);
        byte[] bytes = keptText != null ? null
                : encoder.encode(Objects.requireNonNull(text, "text"), this::stopWhileEncoding);
        if (Thread.currentThread().isInterrupted()) throw interruptedFailure("before the run began");
        if (state.closed) throw closedFailure();
        try {
            turns.take();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw interruptedFailure("while it waited for its turn");
        }
        Slot slot = state.take();
        if (slot == null) {
            turns.give();
            throw closedFailure();
        }
        try {
            if (state.closed) throw closedFailure();
            if (keptText != null) return keptRuns.analyse(slot, keptText, eachLine);
            long handle = slot.handle;
            long start = System.nanoTime();
            startTap(slot);
            int reason = Waiter.ONE.analyse(state, handle, bytes, encoder.wholeFile, timeLimit);
            return collect(slot, reason, start, eachLine);
        } finally {
            letGo(slot);
        }
    }

    /**
     * Refuses a run from within a consumer of this analyser's own run (its
     * output's, on the run's thread; its console's, on any): the run would
     * wait for a turn that the outer run holds, or for the consumer's own
     * return.
     */
    private void refuseFromOwnConsumer(String call) {
        if (state.heldByCurrentThread() || ConsoleTap.inConsumerOf(state)) {
            throw new IllegalStateException(call + " on an analyser from within its own consumer");
        }
    }

    /**
     * A run's result once its analyser has ended: its failure, or its
     * output read through eachLine, or, where that is null, kept.
     */
    private AnalysisResult collect(Slot slot, int reason, long start, Consumer<? super String> eachLine)
            throws AnalysisException {
        long handle = slot.handle;
        // The console's last lines before the run's result or failure.
        finishTap(slot);
        AnalysisException.Reason failed = reason != 0 ? AnalyserNatives.reason(reason) : null;
        // A failed analyser fails its run, whether it left an output or not.
        if (failed == null || failed == AnalysisException.Reason.OUTPUT) {
            boolean accepted = false;
            try {
                accepted = acceptsEnd(handle);
            } finally {
                if (!accepted) failed = AnalyserNatives.reason(AnalyserNatives.exitFailure(handle));
            }
        }
        if (failed != null) throw failureOf(failed, handle);
        int exitStatus = AnalyserNatives.exitStatus(handle);
        String errorText = decode(AnalyserNatives.errorText(handle));
        boolean read = false;
        KeptOutput kept = KeptOutput.NONE;
        boolean ended;
        try {
            if (eachLine != null) {
                ended = output.read(() -> nextOutput(slot), slot.chunk, eachLine, exitStatus, errorText);
            } else {
                kept = keep(slot);
                // Its lines are decoded when asked for; read once here where that may fail.
                ended = kept.readAtRun() ? output.read(kept.source(slot.chunk), slot.chunk, line -> {}, exitStatus,
                        errorText) : kept.endsInLineFeed();
            }
            read = true;
        } finally {
            if (!read) AnalyserNatives.discard(handle);
        }
        return new AnalysisResult(kept, ended, exitStatus, AnalyserNatives.signal(handle), errorText,
                Duration.ofNanos(System.nanoTime() - start));
    }

    /**
     * Whether the way the run's analyser ended is a result: never a signal,
     * else a status that the builder accepts (0 alone by default), or one
     * that is not known.
     */
    private boolean acceptsEnd(long handle) {
        if (AnalyserNatives.signal(handle) != 0) return false;
        int status = AnalyserNatives.exitStatus(handle);
        if (status == -1) return true;
        return acceptedExitStatus == null ? status == 0 : acceptedExitStatus.test(status);
    }

    /** The whole output's bytes, as the reads give them. */
    private KeptOutput keep(Slot slot) throws AnalysisException {
        KeptOutput.Pieces pieces = new KeptOutput.Pieces();
        for (int got; (got = nextOutput(slot)) > 0; ) pieces.add(slot.chunk, got);
        return new KeptOutput(pieces.pieces, pieces.size, output);
    }

    /** Gives a slot back, and its turn to the first run that waits for one. */
    private void letGo(Slot slot) {
        finishTap(slot);
        state.give(slot);
        // A close() meanwhile left the freeing to the last run.
        if (state.freeWhenDone) freeIfUnused();
        turns.give();
        Reference.reachabilityFence(this);
    }

    /** Has the run on slot hand its console's lines on as they come, where the builder asked for them. */
    private void startTap(Slot slot) {
        if (outputLines == null && errorLines == null) return;
        slot.tap = new ConsoleTap(state, slot.handle, outputLines, errorLines, charset);
        console.add(slot.tap);
    }

    /** Hands on the rest of the run's console lines, once its analyser has ended, and closes its console files. */
    private void finishTap(Slot slot) {
        ConsoleTap tap = slot.tap;
        if (tap == null) return;
        slot.tap = null;
        console.remove(tap);
        tap.finish();
    }

    /** Frees the states now if no run holds them; else the last run to let go frees them. */
    private void freeIfUnused() {
        synchronized (state) {
            if (state.freeIfUnheld()) cleanable.clean();
        }
    }

    /** The next bytes of the output into chunk: their count, 0 at its end. */
    private int nextOutput(Slot slot) throws AnalysisException {
        if (state.closed) throw closedFailure();
        if (Thread.currentThread().isInterrupted()) throw interruptedFailure("while its output was read");
        int got = AnalyserNatives.readOutput(slot.handle, slot.chunk);
        if (got < 0) throw failureOf(AnalysisException.Reason.OUTPUT, slot.handle);
        return got;
    }

    /**
     * The error text's bytes, decoded: where they fill the library's limit,
     * a character that the limit cut in two is left out whole.
     */
    private String decode(byte[] bytes) {
        if (bytes == null) return "";
        if (bytes.length < AnalyserNatives.ERROR_TEXT_BYTES) return new String(bytes, charset);
        CharsetDecoder decoder = charset.newDecoder().onMalformedInput(CodingErrorAction.REPLACE)
                .onUnmappableCharacter(CodingErrorAction.REPLACE);
        CharBuffer text = CharBuffer.allocate((int) Math.ceil(bytes.length * (double) decoder.maxCharsPerByte()) + 1);
        // Not the input's end: the bytes of a cut character stay unread.
        decoder.decode(ByteBuffer.wrap(bytes), text, false);
        return text.flip().toString();
    }

    private void stopWhileEncoding() throws AnalysisException {
        if (Thread.currentThread().isInterrupted()) throw interruptedFailure("while its text was encoded");
        if (state.closed) throw closedFailure();
    }

    /** A run's failure with what its native state knows of the analyser's end. */
    private AnalysisException failureOf(AnalysisException.Reason reason, long handle) {
        return new AnalysisException(reason, failure(handle), AnalyserNatives.exitStatus(handle),
                AnalyserNatives.signal(handle), decode(AnalyserNatives.errorText(handle)));
    }

    private String failure(long handle) {
        byte[] message = AnalyserNatives.failure(handle);
        return message == null ? "" : new String(message, AnalyserNatives.NAMES);
    }

    private AnalysisException interruptedFailure(String when) {
        return new AnalysisException(AnalysisException.Reason.INTERRUPTED,
                "The thread was interrupted " + when + ": \"" + shownLine + "\"");
    }

    private AnalysisException closedFailure() {
        return new AnalysisException(AnalysisException.Reason.CLOSED, "The analyser in " + folder + " is closed");
    }

    /**
     * Closes the analyser, and returns at once, whatever a run's thread is
     * doing: a run in progress is stopped (the analyser and all it started
     * are ended as at the time limit, and its work files removed) and ends
     * with {@link AnalysisException.Reason#CLOSED}; the native state is
     * freed, and a private folder removed, as soon as no run holds them (at
     * once when none does, else as the run lets go, its consumer having
     * returned). Later calls fail with CLOSED. Closing again does nothing.
     */
    @Override
    public void close() {
        synchronized (state) {
            if (state.closed) return;
            state.closed = true;
        }
        try {
            console.close();
            state.stop();
            // Set before the try of the lock: either this close finds the
            // lock free, or the run that holds it sees the mark as it lets go.
            state.freeWhenDone = true;
            freeIfUnused();
        } finally {
            Reference.reachabilityFence(this);
        }
    }
}
