import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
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
import org.quendrix.Kept;

/**
 * Kept analysers: real tools answering as they do for a file, and small
 * shell analysers of the suite's own for each fault (one that dies on a
 * line, one that hangs, one that says more than it was asked, each counting
 * its starts in a file of the test's).
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class KeptTest {
    @TempDir Path root;
    /** Where each analyser notes its start: one line per start. */
    Path starts;

    @BeforeEach
    void files() {
        starts = root.resolve("starts");
    }

    /**
     * The suite's shell analyser: notes its start and its pid on standard
     * error, then answers each line with the line and "END"; on "die" it
     * exits 3 (after "dying" on standard error), on "quit" it answers and
     * exits, on "die after two FIFO" it
     * writes its pid to FIFO and exits 3 once it has read two lines more, on "hang" it hangs with a
     * child, on "extra" it says one line more after its answer, on "begun
     * FIFO" it says "begun" first, writes its pid to FIFO, and answers
     * a second later, on "bad" it answers bytes that UTF-8 cannot decode.
     */
    Path script() throws IOException {
        Path script = root.resolve("kept.sh");
        Files.writeString(script, String.join("\n",
                "echo start >> '" + starts + "'",
                "echo \"pid $$\" >&2",
                "while IFS= read -r line; do",
                "  case \"$line\" in",
                "    die) echo dying >&2; exit 3 ;;",
                "    quit) printf '%s\\nEND\\n' \"$line\"; exit 0 ;;",
                "    'die after two '*) echo $$ > \"${line#die after two }\"; read -r a; read -r b; exit 3 ;;",
                "    hang) sleep 1000 & echo $! > '" + root.resolve("sleeper") + "'; wait ;;",
                "    extra) printf '%s\\nEND\\nsurplus\\n' \"$line\" ;;",
                "    begun*) echo begun; echo \"$$ $(sh -c 'echo $PPID')\" > \"${line#begun }\"; sleep 1;"
                        + " printf 'late\\nEND\\n' ;;",
                "    bad) printf 'a\\377b\\nEND\\n' ;;",
                "    *) printf '%s\\nEND\\n' \"$line\" ;;",
                "  esac",
                "done", ""));
        return script;
    }

    Analyser.Builder shell(Kept kept) throws IOException {
        return Analyser.builder().folder(root).commandLine(List.of("/bin/sh", script().toString()))
                .charset(StandardCharsets.UTF_8).kept(kept);
    }

    long startCount() throws IOException {
        return Files.exists(starts) ? Files.readAllLines(starts).size() : 0;
    }

    static final Kept END = Kept.lineEnd("END");

    /** Waits for a process's end: a minute at most, a bound against a hang. */
    static void await(ProcessHandle process) {
        try {
            process.onExit().get(60, TimeUnit.SECONDS);
        } catch (InterruptedException | ExecutionException | java.util.concurrent.TimeoutException e) {
            throw new AssertionError("process " + process.pid() + " did not end", e);
        }
    }

    @Test
    void oneProcessAnswersManyTextsLineByLine() throws Exception {
        try (Analyser analyser = shell(END).build()) {
            for (int i = 0; i < 20; i++) {
                assertEquals(List.of("text " + i, "END"), analyser.analyse("text " + i).lines());
            }
            // Each line's answer, in order; a CR before the LF is the line's own, and removed on output.
            assertEquals(List.of("one", "END", "two", "END", "", "END", "three", "END"),
                    analyser.analyse("one\ntwo\r\n\nthree\n").lines());
            assertEquals(List.of("", "END"), analyser.analyse("").lines());
            assertEquals(List.of("ä € 😀", "END"), analyser.analyse("ä € 😀").lines());
        }
        assertEquals(1, startCount());
    }

    @Test
    void aLinePrefixGoesBeforeEachLineAndFirstLinesAreSkipped() throws Exception {
        // Its first line (the analyser's answer to nothing) is its "banner" here: the echo of "^first".
        try (Analyser analyser = shell(Kept.lineEnd("END").linePrefix("^")).build()) {
            assertEquals(List.of("^a", "END", "^b", "END"), analyser.analyse("a\nb").lines());
        }
        Path banner = root.resolve("banner.sh");
        Files.writeString(banner, "echo banner one; echo banner two; exec /bin/sh '" + script() + "'\n");
        try (Analyser analyser = Analyser.builder().folder(root).commandLine(List.of("/bin/sh", banner.toString()))
                .kept(Kept.lineEnd("END").skipFirstLines(2)).build()) {
            assertEquals(List.of("x", "END"), analyser.analyse("x").lines());
            assertEquals(List.of("y", "END"), analyser.analyse("y").lines());
        }
    }

    @Test
    void aProcessThatDiesFailsItsTextWithEndedAndTheNextTextStartsAnother() throws Exception {
        try (Analyser analyser = shell(END).build()) {
            assertEquals(List.of("a", "END"), analyser.analyse("a").lines());
            AnalysisException ended = assertThrows(AnalysisException.class, () -> analyser.analyse("b\ndie\nc"));
            assertEquals(Reason.ENDED, ended.reason());
            assertEquals(3, ended.exitStatus());
            assertTrue(ended.errorText().contains("dying"), ended.errorText());
            assertEquals(List.of("after", "END"), analyser.analyse("after").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void aProcessThatEndedWhileIdleIsReplacedByTheNextText() throws Exception {
        try (Analyser analyser = shell(END).build()) {
            AnalysisResult last = analyser.analyse("quit");
            assertEquals(List.of("quit", "END"), last.lines());
            ProcessHandle.of(Long.parseLong(last.errorText().trim().substring("pid ".length()))).ifPresent(KeptTest::await);
            assertEquals(List.of("next", "END"), analyser.analyse("next").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void textsInFlightBehindADeathAreSentToANewProcess() throws Exception {
        Path fifo = fifo();
        try (Analyser analyser = shell(END.inFlight(4)).build()) {
            assertEquals(List.of("a", "END"), analyser.analyse("a").lines());
            CompletableFuture<AnalysisResult> dies = analyser.analyseAsync("die after two " + fifo);
            // It has read its text: the next two are in flight behind it when it dies.
            begun(fifo);
            CompletableFuture<AnalysisResult> b = analyser.analyseAsync("b");
            CompletableFuture<AnalysisResult> c = analyser.analyseAsync("c");
            ExecutionException died = assertThrows(ExecutionException.class, dies::get);
            assertEquals(Reason.ENDED, ((AnalysisException) died.getCause()).reason());
            assertEquals(List.of("b", "END"), b.get().lines());
            assertEquals(List.of("c", "END"), c.get().lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void aTextPastTheTimeLimitEndsTheProcessWithAllItStarted() throws Exception {
        try (Analyser analyser = shell(END).timeLimit(Duration.ofMillis(300)).build()) {
            assertEquals(List.of("a", "END"), analyser.analyse("a").lines());
            AnalysisException late = assertThrows(AnalysisException.class, () -> analyser.analyse("hang"));
            assertEquals(Reason.TIME_LIMIT, late.reason());
            long sleeper = Long.parseLong(Files.readString(root.resolve("sleeper")).trim());
            ProcessHandle.of(sleeper).ifPresent(left -> await(left));
            assertEquals(List.of("b", "END"), analyser.analyse("b").lines());
        }
        assertEquals(2, startCount());
    }

    /** Makes a named pipe, which the analyser's "begun" writes its pid and its child's to. */
    Path fifo() throws Exception {
        Path fifo = root.resolve("begun-" + System.nanoTime());
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        return fifo;
    }

    /** The pids that the analyser wrote to fifo, read as it writes them (the read waits for the writer). */
    static List<ProcessHandle> begun(Path fifo) throws IOException {
        List<ProcessHandle> found = new ArrayList<>();
        for (String pid : Files.readString(fifo).trim().split(" ")) {
            ProcessHandle.of(Long.parseLong(pid)).ifPresent(found::add);
        }
        return found;
    }

    /** Ways to stop a text while its answer is read: each fails it, and no later text gets a line of it. */
    static Stream<Arguments> stops() {
        return Stream.of(Arguments.of("cancel", Reason.INTERRUPTED), Arguments.of("completeExceptionally",
                Reason.INTERRUPTED), Arguments.of("close", Reason.CLOSED));
    }

    @ParameterizedTest
    @MethodSource("stops")
    void aStoppedTextEndsItsProcessAndNoLaterTextGetsItsAnswer(String how, Reason reason) throws Exception {
        Path fifo = fifo();
        Analyser analyser = shell(END).build();
        try {
            CompletableFuture<AnalysisResult> stopped = analyser.analyseAsync("begun " + fifo);
            List<ProcessHandle> processes = begun(fifo);
            switch (how) {
                case "cancel":
                    stopped.cancel(true);
                    break;
                case "completeExceptionally":
                    stopped.completeExceptionally(new IllegalStateException("from outside"));
                    break;
                default:
                    analyser.close();
            }
            for (ProcessHandle process : processes) await(process);
            assertThrows(Exception.class, stopped::join);
            if (reason == Reason.CLOSED) {
                AnalysisException closed = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
                assertEquals(Reason.CLOSED, closed.reason());
                return;
            }
            assertEquals(List.of("next", "END"), analyser.analyse("next").lines());
            assertEquals(2, startCount());
        } finally {
            analyser.close();
        }
    }

    @Test
    void anInterruptEndsTheProcessAndTheNextTextGetsOnlyItsOwnAnswer() throws Exception {
        Path fifo = fifo();
        try (Analyser analyser = shell(END).build()) {
            List<String> seen = new ArrayList<>();
            AnalysisException interrupted = assertThrows(AnalysisException.class,
                    () -> analyser.analyse("begun " + fifo, line -> {
                        seen.add(line);
                        if (line.equals("begun")) {
                            try {
                                begun(fifo);
                            } catch (IOException e) {
                                throw new AssertionError(e);
                            }
                            Thread.currentThread().interrupt();
                        }
                    }));
            assertEquals(Reason.INTERRUPTED, interrupted.reason());
            assertTrue(Thread.interrupted());
            assertEquals(List.of("begun"), seen);
            assertEquals(List.of("next", "END"), analyser.analyse("next").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void outputThatNoTextAskedForEndsTheProcess() throws Exception {
        try (Analyser analyser = shell(END).build()) {
            assertEquals(List.of("extra", "END"), analyser.analyse("extra").lines());
            assertEquals(List.of("next", "END"), analyser.analyse("next").lines());
            assertEquals(List.of("more", "END"), analyser.analyse("more").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void bytesThatDoNotDecodeFailTheTextAndTheNextGetsANewProcess() throws Exception {
        try (Analyser analyser = shell(END).build()) {
            AnalysisException bad = assertThrows(AnalysisException.class, () -> analyser.analyse("bad"));
            assertEquals(Reason.OUTPUT, bad.reason());
            assertEquals(List.of("good", "END"), analyser.analyse("good").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void eachTextHasTheErrorTextOfItsOwnTime() throws Exception {
        List<String> errorLines = java.util.Collections.synchronizedList(new ArrayList<>());
        try (Analyser analyser = shell(END).standardError(errorLines::add).build()) {
            AnalysisResult first = analyser.analyse("a");
            assertTrue(first.errorText().startsWith("pid "), first.errorText());
            assertEquals(List.of(first.errorText().trim()), errorLines);
            assertEquals("", analyser.analyse("b").errorText());
            assertEquals(1, errorLines.size());
        }
    }

    @Test
    void aLongTextIsWrittenWhileItsAnswerIsRead() throws Exception {
        StringBuilder text = new StringBuilder();
        List<String> expected = new ArrayList<>();
        for (int i = 0; i < 50_000; i++) {
            text.append("line number ").append(i).append('\n');
            expected.add("line number " + i);
            expected.add("END");
        }
        try (Analyser analyser = shell(END).build()) {
            assertEquals(expected, analyser.analyse(text.toString()).lines());
        }
    }

    @Test
    void textsPerProcessAndIdleEndStartNewProcesses() throws Exception {
        try (Analyser analyser = shell(END.textsPerProcess(3)).build()) {
            for (int i = 0; i < 7; i++) assertEquals(List.of("t" + i, "END"), analyser.analyse("t" + i).lines());
        }
        assertEquals(3, startCount());
        Files.delete(starts);
        try (Analyser analyser = shell(END.idleEnd(Duration.ofMillis(100))).build()) {
            AnalysisResult first = analyser.analyse("a");
            long pid = Long.parseLong(first.errorText().trim().substring("pid ".length()));
            ProcessHandle.of(pid).ifPresent(process -> await(process));
            assertEquals(List.of("b", "END"), analyser.analyse("b").lines());
        }
        assertEquals(2, startCount());
    }

    @Test
    void manyTextsInFlightOnFewProcessesAreAnsweredInOrder() throws Exception {
        try (Analyser analyser = shell(END.inFlight(8)).concurrency(2).build()) {
            List<CompletableFuture<AnalysisResult>> answers = new ArrayList<>();
            for (int i = 0; i < 300; i++) answers.add(analyser.analyseAsync("text " + i + "\nsecond " + i));
            for (int i = 0; i < 300; i++) {
                assertEquals(List.of("text " + i, "END", "second " + i, "END"), answers.get(i).get().lines());
            }
        }
        assertTrue(startCount() <= 2, "starts: " + startCount());
    }

    @Test
    void badUseIsRefusedAtBuild() throws Exception {
        List<Supplier<Analyser.Builder>> refused = List.of(
                () -> builderOf(END).exchange(Analyser.Exchange.STANDARD_STREAMS),
                () -> builderOf(END).framed(false),
                () -> builderOf(END).standardOutput(ProcessBuilder.Redirect.DISCARD),
                () -> builderOf(END).standardOutput(line -> { }),
                () -> Analyser.builder().folder(root).kept(END),
                () -> Analyser.builder().folder(root).commandLine(List.of("cat", "{input}")).kept(END));
        for (Supplier<Analyser.Builder> builder : refused) {
            IllegalStateException refusal = assertThrows(IllegalStateException.class, () -> builder.get().build());
            assertTrue(refusal.getMessage().contains("kept(Kept.lineEnd(\"END\"))"), refusal.getMessage());
        }
        assertThrows(IllegalStateException.class, () -> Kept.nulEnd().linePrefix("^"));
        assertThrows(IllegalArgumentException.class, () -> Kept.lineEnd("a\nb"));
        assertThrows(IllegalArgumentException.class, () -> END.inFlight(0));
        assertThrows(IllegalArgumentException.class, () -> END.textsPerProcess(0));
        assertThrows(IllegalArgumentException.class, () -> END.idleEnd(Duration.ZERO));
        assertThrows(IOException.class, () -> Analyser.builder().folder(root)
                .commandLine(List.of("no-such-program-here")).kept(END).build());
        try (Analyser analyser = shell(Kept.nulEnd()).build()) {
            assertThrows(IllegalArgumentException.class, () -> analyser.analyse("a\0b"));
        }
        assertEquals(0, startCount());
    }

    Analyser.Builder builderOf(Kept kept) {
        return Analyser.builder().folder(root).commandLine(List.of("cat")).kept(kept);
    }

    /**
     * Run in a pid namespace of its own (pid 1): starts the peer JVM (the
     * words after the first argument, a folder for the files), waits for its
     * "running", kills it, and waits until nothing but itself is left in the
     * namespace (a minute at most): "clean", or "left:" and what is left.
     */
    static final String KILLED_PEER_SCRIPT = String.join("\n",
            "out=$1; shift",
            "exec 2> \"$out/shell.err\"",
            ": > \"$out/peer.err\"",
            "\"$@\" 2> \"$out/peer.err\" &",
            "peer=$!",
            // The sanitizer's runtime, preloaded for the peer, is not for these tools.
            "unset LD_PRELOAD",
            "while ! grep -q running \"$out/peer.err\"; do",
            "  kill -0 $peer 2>/dev/null || { echo \"the peer ended: $(cat \"$out/peer.err\")\"; exit 1; }",
            "  sleep 0.02",
            "done",
            "kill -9 $peer",
            "wait $peer",
            "tries=0",
            "while :; do",
            "  ps -e -o pid= -o comm= > \"$out/ps\"",
            "  grep -v -e '^ *1 ' -e ' ps$' \"$out/ps\" > \"$out/left\"",
            "  [ -s \"$out/left\" ] || { echo clean; exit 0; }",
            "  tries=$((tries + 1))",
            "  [ $tries -lt 3000 ] || { echo \"left: $(cat \"$out/left\")\"; exit 1; }",
            "  sleep 0.02",
            "done", "");

    static boolean namespacesAvailable() throws Exception {
        if (!found("unshare") || !found("ps")) return false;
        Process probe = new ProcessBuilder("unshare", "--pid", "--fork", "--mount-proc", "true")
                .redirectErrorStream(true).start();
        probe.getInputStream().readAllBytes();
        return probe.waitFor() == 0;
    }

    /** The JVM killed with kept processes running, each with a child: nothing of theirs is left, nor their folder. */
    @Test
    void aKilledJvmTakesItsKeptProcessesAndAllTheyStartedWithIt() throws Exception {
        assumeTrue(namespacesAvailable(), "needs pid namespaces");
        Path analyser = root.resolve("child.sh");
        Files.writeString(analyser, "while IFS= read -r line; do\n  [ \"$line\" = child ] && sleep 1000 &\n"
                + "  printf '%s\\nEND\\n' \"$line\"\ndone\n");
        Path out = Files.createDirectories(root.resolve("out"));
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Path script = Files.writeString(root.resolve("killed.sh"), KILLED_PEER_SCRIPT);
        List<String> command = new ArrayList<>(List.of("unshare", "--pid", "--fork", "--mount-proc", "/bin/sh",
                script.toString(), out.toString()));
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-XX:-UsePerfData");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-Dquendrix.useSystemLibrary=true");
        command.add("-Djava.io.tmpdir=" + tmpdir);
        command.add("-cp");
        command.add(HostEndTest.codeSource(KeptPeer.class) + java.io.File.pathSeparator
                + HostEndTest.codeSource(Analyser.class));
        command.add("KeptPeer");
        command.add(analyser.toString());
        Process namespace = new ProcessBuilder(command).redirectErrorStream(true).start();
        String said = new String(namespace.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(namespace.waitFor(120, TimeUnit.SECONDS));
        assertEquals("clean\n", said, said);
        assertEquals(0, namespace.exitValue());
        try (Stream<Path> left = Files.list(tmpdir)) {
            assertEquals(List.of(), left.collect(java.util.stream.Collectors.toList()), "no private folder is left");
        }
    }

    // The real tools, each through kept, against its own answers to the same lines read from one file.

    /** What a program prints for input, read from one file by one process. */
    byte[] byHand(List<String> command, byte[] input) throws Exception {
        Path file = root.resolve("input-" + System.nanoTime());
        Files.write(file, input);
        Process process = new ProcessBuilder(command).redirectInput(file.toFile())
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        byte[] output;
        try (InputStream in = process.getInputStream()) {
            output = in.readAllBytes();
        }
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        return output;
    }

    static boolean found(String program) {
        for (String folder : System.getenv("PATH").split(":")) {
            if (Files.isExecutable(Path.of(folder, program))) return true;
        }
        return false;
    }

    /** The answers of lines, by hand: the output split after each line equal to end (the first skip lines dropped). */
    List<List<String>> answersByHand(List<String> command, List<String> lines, String prefix, String end, int skip,
            Charset charset) throws Exception {
        StringBuilder input = new StringBuilder();
        for (String line : lines) input.append(prefix).append(line).append('\n');
        String output = new String(byHand(command, input.toString().getBytes(charset)), charset);
        List<String> all = new ArrayList<>(Arrays.asList(output.split("\r?\n", -1)));
        all.remove(all.size() - 1);
        all = all.subList(skip, all.size());
        List<List<String>> answers = new ArrayList<>();
        List<String> answer = new ArrayList<>();
        for (String line : all) {
            answer.add(line);
            if (line.equals(end)) {
                answers.add(answer);
                answer = new ArrayList<>();
            }
        }
        assertEquals(List.of(), answer);
        assertEquals(lines.size(), answers.size());
        return answers;
    }

    @Test
    void mecabAnswersAsItDoesForAFile() throws Exception {
        assumeTrue(found("mecab"), "no mecab");
        List<String> lines = List.of("これはテストです", "", "東京都に住んでいる", "*", "EOS", "すもももももももものうち");
        List<String> command = List.of("mecab");
        List<List<String>> byHand = answersByHand(command, lines, "", "EOS", 0, StandardCharsets.UTF_8);
        try (Analyser mecab = Analyser.builder().commandLine(command).charset(StandardCharsets.UTF_8)
                .kept(Kept.lineEnd("EOS")).build()) {
            List<String> whole = new ArrayList<>();
            for (int i = 0; i < lines.size(); i++) {
                assertEquals(byHand.get(i), mecab.analyse(lines.get(i)).lines(), lines.get(i));
                whole.addAll(byHand.get(i));
            }
            assertEquals(whole, mecab.analyse(String.join("\n", lines)).lines());
        }
    }

    @Test
    void hunspellAnswersAsItDoesForAFile() throws Exception {
        assumeTrue(found("hunspell") && Files.exists(Path.of("/usr/share/hunspell/en_US.dic")), "no hunspell en_US");
        // Lines that hunspell reads as commands without the "^".
        List<String> lines = List.of("hello wrld", "*word", "&and", "#hash", "", "-minus +plus ~tilde", "teh cat");
        List<String> command = List.of("hunspell", "-d", "en_US", "-a");
        List<List<String>> byHand = answersByHand(command, lines, "^", "", 1, StandardCharsets.ISO_8859_1);
        try (Analyser spell = Analyser.builder().commandLine(command)
                .kept(Kept.lineEnd("").skipFirstLines(1).linePrefix("^")).build()) {
            for (int i = 0; i < lines.size(); i++) {
                assertEquals(byHand.get(i), spell.analyse(lines.get(i)).lines(), lines.get(i));
            }
        }
    }

    @Test
    void ltProcAnswersAsItDoesForAFile() throws Exception {
        Path dictionary = Path.of("/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin");
        assumeTrue(found("lt-proc") && Files.exists(dictionary), "no lt-proc with the eng-spa dictionary");
        List<String> texts = List.of("the cats", "dogs run\nquickly", "", "unknownwordxyz.");
        List<String> command = List.of("lt-proc", "-z", dictionary.toString());
        ByteArrayOutputStream input = new ByteArrayOutputStream();
        for (String text : texts) {
            input.writeBytes(text.getBytes(StandardCharsets.UTF_8));
            input.write(0);
        }
        String output = new String(byHand(command, input.toByteArray()), StandardCharsets.UTF_8);
        String[] answers = output.split("\0", -1);
        try (Analyser lt = Analyser.builder().commandLine(command).charset(StandardCharsets.UTF_8)
                .kept(Kept.nulEnd()).build()) {
            for (int i = 0; i < texts.size(); i++) {
                List<String> expected = new ArrayList<>();
                try (BufferedReader reader = new BufferedReader(new java.io.StringReader(answers[i]))) {
                    reader.lines().forEach(expected::add);
                }
                assertEquals(expected, lt.analyse(texts.get(i)).lines(), texts.get(i));
            }
        }
    }
}
