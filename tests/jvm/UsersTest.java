import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisException.Reason;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;

/**
 * What a user of real tools meets: files of the user's that a tool's own
 * options name, a tool that fails or is killed, a tool that prints its
 * result, and the words of the messages.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class UsersTest {
    static final byte[] LEXICON = "a lexicon of the user's\n".getBytes(StandardCharsets.US_ASCII);

    @TempDir Path root;
    /** A folder of the user's, given to the builder. */
    Path folder;

    @BeforeEach
    void makeFolder() throws IOException {
        folder = Files.createDirectory(root.resolve("user"));
    }

    /** Each file in folder and its bytes. */
    static Map<String, String> contents(Path folder) throws IOException {
        Map<String, String> files = new TreeMap<>();
        try (Stream<Path> listed = Files.list(folder)) {
            for (Path file : listed.collect(Collectors.toList())) {
                files.put(file.getFileName().toString(),
                        new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1));
            }
        }
        return files;
    }

    static List<String> words(String... words) {
        List<String> all = new ArrayList<>();
        all.add(Suite.FIXTURE);
        all.addAll(List.of(words));
        return all;
    }

    // --- the user's files -------------------------------------------------------

    static Stream<Arguments> usersFiles() {
        return Stream.of(
                // A tool's own -i (a lexicon) and -I (its input) read as the library's.
                Arguments.of("the tool's -i names its lexicon", words("echo", "-q", "-i", "lex.bin", "-I", "in.txt",
                        "-o", "out.txt"), Analyser.Exchange.FILES, "lex.bin", Reason.INPUT),
                // A tool's -e EPS (its epsilon symbol) read as the error file.
                Arguments.of("the tool's -e names a file", words("echo", "-e", "EPS", "-i", "in.txt", "-o", "out.txt"),
                        Analyser.Exchange.FILES, "EPS", Reason.OUTPUT),
                Arguments.of("an output file of the user's", words("echo", "-i", "in.txt", "-o", "out.txt"),
                        Analyser.Exchange.FILES, "out.txt", Reason.OUTPUT),
                Arguments.of("the placeholders' input name", words("copy", "-i", "{input}", "-o", "{output}"),
                        Analyser.Exchange.FILES, "in.txt", Reason.INPUT),
                Arguments.of("the placeholders' error name",
                        words("copy", "-i", "{input}", "-o", "{output}", "{error}"), Analyser.Exchange.FILES,
                        "err.txt", Reason.OUTPUT),
                Arguments.of("the standard streams' output", words("streams"), Analyser.Exchange.STANDARD_STREAMS,
                        "out.txt", Reason.OUTPUT));
    }

    /**
     * A file of the user's that the command line names as a work file fails
     * the run before anything is written, and is left as it was; the
     * message names it and says how to let the library name its files.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("usersFiles")
    void aFileOfTheUsersThatAWorkFileNamesIsLeftUntouched(String shows, List<String> words, Analyser.Exchange exchange,
            String name, Reason reason) throws Exception {
        Files.write(folder.resolve(name), LEXICON);
        Files.write(folder.resolve("EPS"), LEXICON);
        Map<String, String> before = contents(folder);
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(words).exchange(exchange).build()) {
            for (int run = 0; run < 2; run++) {
                AnalysisException refused = assertThrows(AnalysisException.class, () -> analyser.analyse("text"));
                assertEquals(reason, refused.reason(), shows + ": " + refused.getMessage());
                assertTrue(refused.getMessage().contains("\"" + name + "\""), refused.getMessage());
                assertTrue(refused.getMessage().contains("placeholders"), refused.getMessage());
                assertEquals(before, contents(folder), shows + ": the user's files as they were, and no other");
            }
            ExecutionException failed = assertThrows(ExecutionException.class,
                    () -> analyser.analyseAsync("text").get(60, TimeUnit.SECONDS));
            assertEquals(reason, ((AnalysisException) failed.getCause()).reason());
            assertEquals(before, contents(folder));
            // Once the user's file is gone, the runs go through.
            Files.delete(folder.resolve(name));
            if (!name.equals("EPS")) Files.delete(folder.resolve("EPS"));
            analyser.analyse("text");
            assertEquals(Map.of(), contents(folder), shows + ": the work files removed");
        }
    }

    /** The private folder is the library's own: what is there is its, and is written over as it always was. */
    @Test
    void inItsPrivateFolderAnInstanceWritesOverWhatIsThere() throws Exception {
        try (Analyser analyser = Analyser.builder().commandLine(words("echo", "-i", "in.txt", "-o", "out.txt"))
                .build()) {
            Files.write(analyser.folder().resolve("in.txt"), LEXICON);
            Files.write(analyser.folder().resolve("out.txt"), LEXICON);
            assertEquals(List.of("text"), analyser.analyse("text").lines());
            assertEquals(Map.of(), contents(analyser.folder()));
        }
    }

    // --- a failed analyser ------------------------------------------------------

    static Stream<Arguments> ends() {
        return Stream.of(
                Arguments.of("exit 1", words("exit", "1", "-i", "in.txt"), false, 1, 0, "Exit status 1 from \""),
                Arguments.of("exit 1, no output", words("exit", "1", "-i", "in.txt", "-o", "out.txt"), false, 1, 0,
                        "Exit status 1 from \""),
                Arguments.of("fail, its error file", words("fail", "no-dictionary", "-i", "in.txt", "-o", "out.txt",
                        "-e", "err.txt"), false, 1, 0, "Exit status 1 from \""),
                Arguments.of("SIGKILL", words("kill", "-i", "in.txt", "-o", "out.txt"), false, 137, 9,
                        "Signal 9 (SIGKILL) ended \""),
                Arguments.of("exit 1 accepted", words("exit", "1", "-i", "in.txt"), true, 1, 0, null),
                Arguments.of("SIGKILL, never accepted", words("kill", "-i", "in.txt", "-o", "out.txt"), true, 137, 9,
                        "Signal 9 (SIGKILL) ended \""));
    }

    /**
     * A failed analyser fails its run, synchronous or not, with its status
     * and its error text; a signal is told apart from a status, and the
     * statuses that the builder accepts are results that carry them.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("ends")
    void aFailedAnalyserFailsItsRunUnlessItsStatusIsAccepted(String shows, List<String> words, boolean accepting,
            int status, int signal, String message) throws Exception {
        List<Integer> asked = new ArrayList<>();
        Analyser.Builder builder = Analyser.builder().folder(folder).commandLine(words);
        if (accepting) {
            builder.acceptExitStatus(s -> {
                synchronized (asked) {
                    asked.add(s);
                }
                return s == 1 || s == 137;
            });
        }
        try (Analyser analyser = builder.build()) {
            if (message == null) {
                AnalysisResult result = analyser.analyse("text");
                assertEquals(status, result.exitStatus());
                assertEquals(signal, result.signal());
                assertEquals(status, analyser.analyseAsync("text").get(60, TimeUnit.SECONDS).exitStatus());
                assertEquals(List.of(status, status), asked);
            } else {
                AnalysisException failed = assertThrows(AnalysisException.class, () -> analyser.analyse("text"));
                ExecutionException failedAsync = assertThrows(ExecutionException.class,
                        () -> analyser.analyseAsync("text").get(60, TimeUnit.SECONDS));
                for (AnalysisException failure : List.of(failed, (AnalysisException) failedAsync.getCause())) {
                    assertEquals(Reason.EXIT_STATUS, failure.reason(), shows + ": " + failure.getMessage());
                    assertEquals(status, failure.exitStatus(), shows);
                    assertEquals(signal, failure.signal(), shows);
                    assertTrue(failure.getMessage().startsWith(message), failure.getMessage());
                    assertTrue(failure.getMessage().contains(words.get(1)), failure.getMessage());
                }
                if (words.get(1).equals("fail")) {
                    assertEquals("no-dictionary\n", failed.errorText());
                    assertTrue(failed.getMessage().endsWith(": no-dictionary"), failed.getMessage());
                }
                // A signal is never put to the predicate.
                assertEquals(List.of(), asked, shows);
            }
            assertEquals(Map.of(), contents(folder), shows + ": the work files removed");
        }
    }

    // --- the console ------------------------------------------------------------

    /** By default the standard error is the run's: its text follows the error file's. */
    @Test
    void theStandardErrorIsKeptAsTheErrorFileIs() throws Exception {
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(words("console", "QX", "-i", "in.txt", "-o", "out.txt")).build()) {
            AnalysisResult result = analyser.analyse("text");
            assertEquals(List.of("QX unset"), result.lines());
            assertEquals("err QX\n", result.errorText());
            assertEquals("err QX\n", analyser.analyse("again").errorText(), "each run's own");
        }
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(words("wide", "3", "-i", "in.txt", "-o", "out.txt")).build()) {
            // The standard error's bytes, in the charset (ISO 8859-1 by default).
            assertEquals("\u00e4\u00b8\u00ad".repeat(3), analyser.analyse("text").errorText());
        }
    }

    /** A peer JVM's console: what its analysers wrote there with the defaults and with INHERIT. */
    public static final class ConsolePeer {
        public static void main(String[] args) throws Exception {
            List<String> words = words("console", "QX", "-i", "in.txt", "-o", "out.txt");
            Path work = Path.of(args[0]);
            try (Analyser kept = Analyser.builder().folder(work).commandLine(words).build()) {
                System.out.println("kept error text: " + kept.analyse("x").errorText().trim());
            }
            try (Analyser inherits = Analyser.builder().folder(work).commandLine(words)
                    .standardOutput(Redirect.INHERIT).standardError(Redirect.INHERIT).build()) {
                System.out.println("inherited error text: [" + inherits.analyse("x").errorText() + "]");
            }
        }
    }

    /** The JVM's own console gets the analyser's only where the builder asks for INHERIT. */
    @Test
    void inheritSendsTheConsoleToTheJvmsStreams() throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-Dquendrix.useSystemLibrary=true");
        command.add("-Dquendrix.fixture=" + Suite.FIXTURE);
        command.add("-cp");
        command.add(HostEndTest.codeSource(UsersTest.class) + java.io.File.pathSeparator
                + HostEndTest.codeSource(Analyser.class));
        command.add(ConsolePeer.class.getName());
        command.add(folder.toString());
        Path out = root.resolve("peer-out.txt");
        Path err = root.resolve("peer-err.txt");
        Process peer = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        assertEquals(0, peer.waitFor(), () -> read(err));
        // The analysers' lines and the peer's, in any order (the JVM's
        // stream and the analyser's writes are two), without the JVM's own
        // warnings (native access, -Xcheck:jni; from JDK 24 on, with an
        // empty line after them).
        assertEquals(List.of("inherited error text: []", "kept error text: err QX", "out QX"), linesOf(out));
        assertEquals(List.of("err QX"), linesOf(err));
    }

    static List<String> linesOf(Path file) throws IOException {
        return Files.readAllLines(file).stream().filter(line -> !line.isEmpty() && !line.startsWith("WARNING"))
                .sorted().collect(Collectors.toList());
    }

    static String read(Path file) {
        try {
            return Files.readString(file);
        } catch (IOException e) {
            return e.toString();
        }
    }

    /**
     * A tool that prints its result on its standard output, run with FILES:
     * its chatter stays off the JVM's console, and the failure quotes its
     * last lines and names STANDARD_STREAMS.
     */
    @Test
    void aToolThatPrintsItsResultFailsWithItsLastLinesAndAHint() throws Exception {
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(words("chatter", "5", "-i", "in.txt", "-o", "out.txt")).build()) {
            AnalysisException failed = assertThrows(AnalysisException.class, () -> analyser.analyse("text"));
            String message = failed.getMessage();
            assertEquals(Reason.OUTPUT, failed.reason(), message);
            assertTrue(message.startsWith("No output \"out.txt\": "), message);
            assertTrue(message.contains("\"line 3\" \"line 4\" \"line 5\""), message);
            assertFalse(message.contains("line 2"), message);
            assertTrue(message.contains("exchange(STANDARD_STREAMS)"), message);
            assertEquals("chatty\n", failed.errorText());
            assertEquals(Map.of(), contents(folder));
        }
        // Where it wrote no line, the message has none to quote.
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(words("none", "-i", "in.txt", "-o", "out.txt")).build()) {
            String message = assertThrows(AnalysisException.class, () -> analyser.analyse("text")).getMessage();
            assertFalse(message.contains("STANDARD_STREAMS"), message);
        }
    }

    // --- words that read right --------------------------------------------------

    /** An error text cut at its 64 KiB ends at a whole character, whether from the error file or standard error. */
    @Test
    void theErrorTextIsCutAtACharactersEnd() throws Exception {
        String whole = "\u4e2d".repeat(65536 / 3);
        for (List<String> words : List.of(words("wide", "30000", "-i", "in.txt", "-o", "out.txt", "-e", "err.txt"),
                words("wide", "30000", "-i", "in.txt", "-o", "out.txt"))) {
            try (Analyser analyser = Analyser.builder().folder(folder).commandLine(words)
                    .charset(StandardCharsets.UTF_8).build()) {
                AnalysisResult result = analyser.analyse("text");
                assertEquals(List.of("wide"), result.lines());
                assertEquals(whole.length(), result.errorText().length(), words.toString());
                assertEquals(whole, result.errorText());
            }
        }
    }

    static Stream<Arguments> quotedWords() {
        return Stream.of(
                Arguments.of("plain-word_1.txt", "plain-word_1.txt"),
                Arguments.of("a b", "'a b'"),
                Arguments.of("it's", "'it'\\''s'"),
                Arguments.of("", "''"),
                Arguments.of("$HOME", "'$HOME'"),
                Arguments.of("say \"hi\"", "'say \"hi\"'"),
                Arguments.of("tab\there", "'tab\there'"),
                Arguments.of("*.txt", "'*.txt'"),
                Arguments.of("a;b|c&d", "'a;b|c&d'"),
                Arguments.of("\u00fcber", "\u00fcber"));
    }

    /** Every message quotes the command line's words as a POSIX shell reads them. */
    @ParameterizedTest(name = "[{0}]")
    @MethodSource("quotedWords")
    void theMessagesQuoteTheWordsAsAShellReadsThem(String word, String quoted) throws Exception {
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(words("exit", "3", word, "-i", "in.txt"))
                .build()) {
            String message = assertThrows(AnalysisException.class, () -> analyser.analyse("text")).getMessage();
            assertEquals("Exit status 3 from \"" + Suite.FIXTURE + " exit 3 " + quoted + " -i in.txt\"", message);
        }
    }

    /** The messages name the run's own work files where placeholders stand for them, whatever the failure. */
    @Test
    void theMessagesNameTheRunsOwnFiles() throws Exception {
        List<String> placeholders = words("emit", "61.FF.0A", "-o", "{output}", "-i", "{input}");
        String shown = Suite.FIXTURE + " emit 61.FF.0A -o out.txt -i in.txt";
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(placeholders)
                .charset(StandardCharsets.UTF_8).build()) {
            AnalysisException failed = assertThrows(AnalysisException.class, () -> analyser.analyse("text"));
            assertEquals(Reason.OUTPUT, failed.reason(), failed.getMessage());
            assertTrue(failed.getMessage().endsWith("\"" + shown + "\""), failed.getMessage());
        }
        try (Analyser analyser = Analyser.builder().folder(folder).timeLimit(Duration.ofMillis(100))
                .commandLine(words("sleep", "60000", "-o", "{output}", "-i", "{input}")).build()) {
            AnalysisException failed = assertThrows(AnalysisException.class, () -> analyser.analyse("text"));
            assertEquals(Reason.TIME_LIMIT, failed.reason());
            assertTrue(failed.getMessage().endsWith("\"" + Suite.FIXTURE + " sleep 60000 -o out.txt -i in.txt\""),
                    failed.getMessage());
        }
    }
}
