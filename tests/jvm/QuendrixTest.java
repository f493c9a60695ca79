import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The library on a real JVM. The runner starts it with -Xcheck:jni in a fresh
 * current directory, with the stand-in analyser on PATH and the fixture
 * analyser's path in the property quendrix.fixture.
 */
class QuendrixTest {
    static final String[] DEFAULT_WORK_FILES = {"in.txt", "out.txt", "err.txt"};

    @TempDir Path work;

    @AfterEach
    void leaveNothingBehind() throws IOException {
        while (Quendrix.getAnalysisResult() != null) {
            // Drains an output left half read, so no stream stays open.
        }
        Files.deleteIfExists(Suite.CWD.resolve("trelk.ini"));
        for (String name : DEFAULT_WORK_FILES) Files.deleteIfExists(Suite.CWD.resolve(name));
    }

    // --- helpers ---------------------------------------------------------

    /** A fixture command line whose work files lie in this test's own folder. */
    String fixture(String mode) {
        return Suite.FIXTURE + " " + mode + " -i " + work.resolve("in.txt") + " -o "
                + work.resolve("out.txt") + " -e " + work.resolve("err.txt");
    }

    static byte[] latin1(String s) {
        return s.getBytes(StandardCharsets.ISO_8859_1);
    }

    static byte[] framed(byte[] text) {
        byte[] open = latin1("<text>\n");
        byte[] close = latin1("\n</text>\n");
        byte[] all = new byte[open.length + text.length + close.length];
        System.arraycopy(open, 0, all, 0, open.length);
        System.arraycopy(text, 0, all, open.length, text.length);
        System.arraycopy(close, 0, all, open.length + text.length, close.length);
        return all;
    }

    static String repeat(char c, int n) {
        return String.valueOf(c).repeat(n);
    }

    // --- set-up and end of use --------------------------------------------

    @Test
    void configurationLineEndIsNotPartOfTheFileNames() throws IOException {
        Files.write(Suite.CWD.resolve("trelk.ini"),
                latin1(Suite.FIXTURE + " copy -i a.txt -o b.txt -e c.txt\r\nsecond line\r\n"));
        Quendrix.initAnalysis();
        assertEquals(1, Quendrix.makeAnalysis("x"));
        assertTrue(Files.exists(Suite.CWD.resolve("b.txt")), "b.txt without a line end");
        assertEquals(List.of("<text>\n", "x\n", "</text>\n"), Suite.drain());
        assertFalse(Files.exists(Suite.CWD.resolve("a.txt")));
        assertFalse(Files.exists(Suite.CWD.resolve("b.txt")));
    }

    // --- the analysis run ---------------------------------------------------

    static Stream<Arguments> narrowing() {
        return Stream.of(
                Arguments.of("empty", "", ""),
                Arguments.of("latin-1", "caf\u00e9 \u00ff", "caf\u00e9 \u00ff"),
                Arguments.of("low byte of U+0141 and U+010A", "\u0141\u010a", "A\n"),
                Arguments.of("zero code units are written", "a\u0000b\u0100c\u4e00d", "a\u0000b\u0000c\u0000d"),
                Arguments.of("CR LF stays CR LF", "a\r\nb", "a\r\nb"),
                Arguments.of("surrogate pair", "\ud83d\ude00", "\u003d\u0000"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource
    void narrowing(String shows, String text, String expectedBytes) throws IOException {
        Suite.configure(fixture("none"));
        assertEquals(1, Quendrix.makeAnalysis(text));
        assertArrayEquals(framed(latin1(expectedBytes)), Files.readAllBytes(work.resolve("in.txt")));
    }

    @Test
    void nullTextAnswersZeroAndTouchesNothing() throws IOException {
        Suite.configure(fixture("none"));
        assertEquals(0, Quendrix.makeAnalysis(null));
        assertFalse(Files.exists(work.resolve("in.txt")));
    }

    @Test
    void theAnalyserGetsTheCommandLineCwdEnvironmentAndNothingElse() throws IOException {
        Suite.configure(fixture("report"));
        // A host that ignores SIGCHLD: the analyser still gets it at its default.
        Object previous = Suite.handleSigchld(null);
        try {
            assertEquals(1, Quendrix.makeAnalysis("text"));
        } finally {
            Suite.handleSigchld(previous);
        }
        List<String> expected = new ArrayList<>();
        for (String word : fixture("report").split(" ")) expected.add("arg " + word + "\n");
        // The guard, on the folder that holds the input file, and nothing else.
        expected.add("guard-fd " + work.toRealPath() + "\n");
        expected.add("extra-fds none\n");
        expected.add("blocked-signals 0\n");
        expected.add("ignored-signals none\n");
        expected.add("sigchld default\n");
        expected.add("process-group host\n");
        expected.add("cwd " + Suite.CWD + "\n");
        expected.add("env " + System.getenv("QUENDRIX_PROBE") + "\n");
        assertEquals(expected, Suite.drain());
    }

    @Test
    void aProgramThatCannotBeStartedAnswersZeroAndLeavesTheInput() throws IOException {
        // qemu-user runs the exec in the child itself and reports a program
        // it cannot find as a child that exits with 127, not as a failed start.
        assumeFalse(Suite.EMULATED, "under qemu-user an exec failure shows as exit 127");
        Suite.configure("quendrix-no-such-analyser -i " + work.resolve("in.txt"));
        assertEquals(0, Quendrix.makeAnalysis("kept"));
        assertArrayEquals(framed(latin1("kept")), Files.readAllBytes(work.resolve("in.txt")));
    }

    @Test
    void anInputPathThatCannotBeWrittenAnswersZero() throws IOException {
        Suite.configure(Suite.FIXTURE + " none -i " + work.resolve("no/such/folder/in.txt"));
        assertEquals(0, Quendrix.makeAnalysis("x"));
        Suite.configure(Suite.FIXTURE + " none -i " + work);
        assertEquals(0, Quendrix.makeAnalysis("x"));
        Suite.configure(Suite.FIXTURE + " none -o " + work.resolve("out.txt"));
        assertEquals(0, Quendrix.makeAnalysis("x"));
    }

    @Test
    void aTextOfTensOfMegabytesIsWrittenWhole() throws IOException {
        char[] units = new char[40 << 20];
        for (int i = 0; i < units.length; i++) units[i] = (char) ('a' + i % 26);
        units[units.length / 2] = '\u0100';
        Suite.configure(fixture("none"));
        assertEquals(1, Quendrix.makeAnalysis(new String(units)));
        byte[] written = Files.readAllBytes(work.resolve("in.txt"));
        assertEquals(7 + units.length + 9, written.length);
        assertEquals(0, written[7 + units.length / 2]);
        assertEquals('a' + (units.length - 1) % 26, written[7 + units.length - 1]);
    }

    // --- result retrieval ---------------------------------------------------

    @Test
    void theWholeCycleWithTheDefaultCommandLine() {
        assertEquals(0, Quendrix.initAnalysis());
        assertEquals(1, Quendrix.makeAnalysis("Hello  big\nw\u00f6rld"));
        assertEquals(List.of("0\tHello\n", "7\tbig\n", "11\tw\u00f6rld\n"), Suite.drain());
        for (String name : DEFAULT_WORK_FILES) assertFalse(Files.exists(Suite.CWD.resolve(name)), name);
        assertNull(Quendrix.getAnalysisResult());
        assertEquals(0, Quendrix.finalAnalysis());
    }

    static Stream<Arguments> lineRule() {
        return Stream.of(
                Arguments.of("two lines", "a\nb\n", List.of("a\n", "b\n")),
                Arguments.of("empty output", "", List.of()),
                Arguments.of("last line without a line end", "a\nlast", List.of("a\n", "last")),
                Arguments.of("600-byte line", repeat('x', 600) + "\n",
                        List.of(repeat('x', 259), repeat('x', 259), repeat('x', 82) + "\n")),
                Arguments.of("259-byte line", repeat('y', 259) + "\n", List.of(repeat('y', 259), "\n")),
                Arguments.of("258-byte line", repeat('y', 258) + "\n", List.of(repeat('y', 258) + "\n")),
                Arguments.of("518 bytes without a line end", repeat('z', 518),
                        List.of(repeat('z', 259), repeat('z', 259))),
                Arguments.of("empty lines", "\n\n", List.of("\n", "\n")),
                Arguments.of("zero bytes are delivered", "a\u0000b\n\u0000\n\u0000",
                        List.of("a\u0000b\n", "\u0000\n", "\u0000")),
                Arguments.of("bytes 0x80 to 0xFF", upperHalf() + "\n", List.of(upperHalf() + "\n")),
                Arguments.of("CR and 0x1A are ordinary bytes here", "a\r\n\u001ab", List.of("a\r\n", "\u001ab")));
    }

    static String upperHalf() {
        StringBuilder s = new StringBuilder();
        for (char c = 0x80; c <= 0xFF; c++) s.append(c);
        return s.toString();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource
    void lineRule(String shows, String output, List<String> expected) throws IOException {
        Suite.configure(fixture("echo"));
        assertEquals(1, Quendrix.makeAnalysis(output));
        assertEquals(expected, Suite.drain());
        for (String name : DEFAULT_WORK_FILES) assertFalse(Files.exists(work.resolve(name)), name);
    }

    @Test
    void withoutAnOutputFileEveryRequestAnswersNullAndNothingIsRemoved() throws IOException {
        Suite.configure(fixture("none"));
        assertEquals(1, Quendrix.makeAnalysis("x"));
        assertNull(Quendrix.getAnalysisResult());
        assertNull(Quendrix.getAnalysisResult());
        assertTrue(Files.exists(work.resolve("in.txt")));
    }

    /**
     * A run that hands back no output of its own, after an earlier output
     * was left half read (or left in the folder by another process): the
     * command line of the run (given the work folder), its result, its
     * lines, and whether it got as far as removing the earlier error file.
     */
    static Stream<Arguments> earlierOutputs() {
        return Stream.of(
                Arguments.of("analyser killed before it writes", true,
                        (Function<QuendrixTest, String>) t -> t.fixture("kill"), 1, List.of(), true),
                Arguments.of("analyser that cannot be started", true,
                        (Function<QuendrixTest, String>) t -> "quendrix-no-such-analyser" + t.files(), 0,
                        List.of(), true),
                Arguments.of("input file that cannot be written", true,
                        (Function<QuendrixTest, String>) t -> Suite.FIXTURE + " echo -i " + t.work.resolve("missing/in.txt")
                                + " -o " + t.work.resolve("out.txt") + " -e " + t.work.resolve("err.txt"),
                        0, List.of(), false),
                Arguments.of("output left by another process, analyser writes none", false,
                        (Function<QuendrixTest, String>) t -> t.fixture("none"), 1, List.of(), true),
                Arguments.of("one file for input and output still gets its input", true,
                        (Function<QuendrixTest, String>) t -> Suite.FIXTURE + " none -i " + t.work.resolve("out.txt")
                                + " -o " + t.work.resolve("out.txt") + " -e " + t.work.resolve("err.txt"),
                        1, List.of("<text>\n", "text B\n", "</text>\n"), true));
    }

    String files() {
        return " -i " + work.resolve("in.txt") + " -o " + work.resolve("out.txt") + " -e " + work.resolve("err.txt");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("earlierOutputs")
    void aRunNeverHandsBackAnOutputThatItDidNotProduce(String shows, boolean halfRead,
            Function<QuendrixTest, String> commandLine, int result, List<String> lines, boolean cleaned)
            throws IOException {
        if (halfRead) {
            Suite.configure(fixture("copy"));
            assertEquals(1, Quendrix.makeAnalysis("text A, first line\ntext A, second line"));
            assertEquals("<text>\n", Quendrix.getAnalysisResult());
        } else {
            Files.writeString(work.resolve("out.txt"), "text A\n");
        }
        Files.writeString(work.resolve("err.txt"), "text A's errors\n");
        Suite.configure(commandLine.apply(this));
        assertEquals(result, Quendrix.makeAnalysis("text B"));
        assertEquals(lines, Suite.drain());
        assertNull(Quendrix.getAnalysisResult());
        assertEquals(!cleaned, Files.exists(work.resolve("err.txt")), "an earlier error file is removed before the run");
    }

    @Test
    void theResultStreamIsClosedOnExec() throws IOException {
        Suite.configure(fixture("echo"));
        assertEquals(1, Quendrix.makeAnalysis("a\nb\n"));
        assertEquals("a\n", Quendrix.getAnalysisResult());
        List<String> flags = ProcessProbe.flagsOfDescriptorsOn(work.resolve("out.txt"));
        assertEquals(1, flags.size(), flags.toString());
        // O_CLOEXEC, in the octal flags of /proc/self/fdinfo
        assertTrue((Long.parseLong(flags.get(0), 8) & 02000000) != 0, flags.toString());
    }

    @Test
    void finalAnalysisLeavesAnOpenOutputReadable() throws IOException {
        Suite.configure(fixture("echo"));
        assertEquals(1, Quendrix.makeAnalysis("a\nb\n"));
        assertEquals("a\n", Quendrix.getAnalysisResult());
        assertEquals(0, Quendrix.finalAnalysis());
        assertEquals(List.of("b\n"), Suite.drain());
    }
}
