import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.File;
import java.io.IOException;
import java.lang.ProcessBuilder.Redirect;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisException.Reason;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;

/**
 * Analyser instances on a real JVM, each in a folder of its own. The runner
 * starts the JVM in a UTF-8 locale, so that the JVM can name any folder.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class AnalyserTest {
    /** Set (-Dquendrix.emulated=true) when the JVM runs under qemu-user, which reports no failed exec. */
    static final boolean EMULATED = Boolean.getBoolean("quendrix.emulated");
    static final String WORK_FILES = " -i in.txt -o out.txt -e err.txt";

    @TempDir Path root;
    /** The work folder of the test's instances. */
    Path folder;
    /** Beside it, for the files that the fixtures leave for the test. */
    Path elsewhere;

    @BeforeEach
    void makeFolders() throws IOException {
        folder = Files.createDirectory(root.resolve("work"));
        elsewhere = Files.createDirectory(root.resolve("elsewhere"));
    }

    Analyser analyser(String mode) throws IOException {
        return Analyser.builder().folder(folder).commandLine(Suite.FIXTURE + " " + mode + WORK_FILES).build();
    }

    /**
     * Two runs at once of an analyser in gather mode for two files in g:
     * each meets the other there and gives its own text and "gathered".
     */
    static void gatherTwoAtOnce(Analyser analyser) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            Future<AnalysisResult> first = pool.submit(() -> analyser.analyse("one"));
            Future<AnalysisResult> second = pool.submit(() -> analyser.analyse("two"));
            assertEquals(List.of("one", "gathered"), first.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("two", "gathered"), second.get(60, TimeUnit.SECONDS).lines());
        } finally {
            pool.shutdownNow();
        }
    }

    static List<String> names(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    static byte[] framed(byte[] text) {
        byte[] open = "<text>\n".getBytes(StandardCharsets.US_ASCII);
        byte[] close = "\n</text>\n".getBytes(StandardCharsets.US_ASCII);
        byte[] all = new byte[open.length + text.length + close.length];
        System.arraycopy(open, 0, all, 0, open.length);
        System.arraycopy(text, 0, all, open.length, text.length);
        System.arraycopy(close, 0, all, open.length + text.length, close.length);
        return all;
    }

    static String reportLine(List<String> lines, String key) {
        return lines.stream().filter(l -> l.startsWith(key + " ")).findFirst().orElseThrow()
                .substring(key.length() + 1);
    }

    // --- the cycle ---------------------------------------------------------

    @Test
    void aRunGivesItsWholeLinesAndLeavesTheFolderAsItWas() throws IOException {
        // A line far longer than the static API's pieces and its buffer, a CR
        // LF line end, an empty line, and a last line without a line end.
        String longLine = "a".repeat(70_000);
        try (Analyser analyser = analyser("emit 61*70000.0A.62.0D.0A.0A.63")) {
            AnalysisResult result = analyser.analyse("text");
            assertEquals(List.of(longLine, "b", "", "c"), result.lines());
            assertEquals(0, result.exitStatus());
            assertEquals("", result.errorText());
            assertEquals(List.of(), names(folder), "the work files are removed");
        }
        // The duration spans the analyser's own time.
        try (Analyser analyser = analyser("late 200")) {
            Duration took = analyser.analyse("x").duration();
            assertTrue(took.toMillis() >= 200, took.toString());
        }
    }

    @Test
    void eachLineGoesToTheConsumerAndNoneIsKept() throws IOException {
        List<String> seen = new ArrayList<>();
        try (Analyser analyser = analyser("echo")) {
            AnalysisResult result = analyser.analyse("one\r\ntwo\nthree", seen::add);
            assertEquals(List.of("one", "two", "three"), seen);
            assertEquals(List.of(), result.lines());
        }
    }

    @Test
    void aConsumerThatThrowsEndsTheRunAndLeavesNoWorkFile() throws IOException {
        try (Analyser analyser = analyser("echo")) {
            IllegalStateException thrown = assertThrows(IllegalStateException.class,
                    () -> analyser.analyse("one\ntwo", line -> { throw new IllegalStateException(line); }));
            assertEquals("one", thrown.getMessage());
            assertEquals(List.of(), names(folder));
            assertEquals(List.of("again"), analyser.analyse("again").lines(), "the instance goes on");
        }
    }

    @Test
    void theExitStatusAndTheErrorTextComeWithTheResult() throws IOException {
        String command = Suite.FIXTURE + " report -e err.txt -i in.txt -o out.txt";
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(command).build()) {
            AnalysisResult result = analyser.analyse("x");
            assertEquals(0, result.exitStatus());
        }
        try (Analyser analyser = analyser("exit 7")) {
            AnalysisException failure = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
            assertEquals(Reason.OUTPUT, failure.reason(), "exit 7 writes no output");
            assertTrue(failure.getMessage().contains("exit status 7"), failure.getMessage());
        }
    }

    @Test
    void aCommandLineWithoutAnOutputGivesNoLines() throws IOException {
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(Suite.FIXTURE + " exit 4 -i in.txt").build()) {
            AnalysisResult result = analyser.analyse("x");
            assertEquals(List.of(), result.lines());
            assertEquals(4, result.exitStatus());
            assertEquals(List.of(), names(folder));
        }
    }

    // --- folder and command line ------------------------------------------------

    @Test
    void theAnalyserRunsInTheFolderAndItsWorkFilesAreThere() throws IOException {
        Path kept = elsewhere.resolve("kept.txt");
        try (Analyser analyser = analyser("report")) {
            List<String> lines = analyser.analyse("x").lines();
            assertEquals(folder.toRealPath().toString(), reportLine(lines, "cwd"));
        }
        try (Analyser analyser = analyser("save " + kept)) {
            analyser.analyse("here");
            assertArrayEquals(framed("here".getBytes(StandardCharsets.US_ASCII)), Files.readAllBytes(kept));
        }
    }

    @Test
    void aLongFolderOfAnyLettersServes() throws IOException {
        Path deep = folder;
        while (deep.toString().getBytes(StandardCharsets.UTF_8).length < 320) {
            deep = deep.resolve("dossier été 文件夹 ünd");
        }
        Files.createDirectories(deep);
        Path kept = elsewhere.resolve("kept.txt");
        String command = Suite.FIXTURE + " save " + kept + WORK_FILES;
        try (Analyser analyser = Analyser.builder().folder(deep).commandLine(command).build()) {
            assertEquals(List.of("<text>", "été", "</text>"), analyser.analyse("été").lines());
            assertArrayEquals(framed(new byte[] {(byte) 0xE9, 't', (byte) 0xE9}), Files.readAllBytes(kept));
            assertEquals(List.of(), names(deep));
        }
        try (Analyser analyser = Analyser.builder().folder(deep).charset(StandardCharsets.UTF_8)
                .commandLine(Suite.FIXTURE + " report" + WORK_FILES).build()) {
            assertEquals(deep.toRealPath().toString(), reportLine(analyser.analyse("x").lines(), "cwd"));
        }
    }

    @Test
    void theCommandLineComesFromTheFolderTrelkIniElseTheDefault() throws IOException {
        Files.write(folder.resolve("trelk.ini"), (Suite.FIXTURE + " echo -i a.txt -o b.txt\r\nsecond line\n")
                .getBytes(StandardCharsets.UTF_8));
        try (Analyser analyser = Analyser.builder().folder(folder).build()) {
            assertEquals(Suite.FIXTURE + " echo -i a.txt -o b.txt", analyser.commandLine());
            assertEquals(List.of("from ini"), analyser.analyse("from ini").lines());
        }
        try (Analyser analyser = Analyser.builder().folder(elsewhere).build()) {
            assertEquals("zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt", analyser.commandLine());
            assertEquals(elsewhere, analyser.folder());
        }
        // A program that is not there is named, with where its command line came from.
        Files.writeString(folder.resolve("trelk.ini"), "quendrix-no-such-program -i in.txt -o out.txt\n");
        IOException refused = assertThrows(IOException.class, () -> Analyser.builder().folder(folder).build());
        assertTrue(refused.getMessage().startsWith("Cannot find the program of the command line"
                + " \"quendrix-no-such-program -i in.txt -o out.txt\" (from " + folder.resolve("trelk.ini") + "):"),
                refused.getMessage());
        // An empty first word names no program at all, in the library's words.
        IOException none = assertThrows(IOException.class, () -> Analyser.builder().folder(elsewhere)
                .commandLine(List.of("", "-i", "in.txt", "-o", "out.txt")).build());
        assertTrue(none.getMessage().endsWith(": it names none"), none.getMessage());
    }

    static Stream<Arguments> refusedBuilds() {
        return Stream.of(
                Arguments.of("a folder that is not there", "missing", Suite.FIXTURE + " echo" + WORK_FILES, "No such file"),
                Arguments.of("a file for a folder", "file", Suite.FIXTURE + " echo" + WORK_FILES, "Not a directory"),
                Arguments.of("no input file", ".", Suite.FIXTURE + " echo -o out.txt", "names no input file"),
                Arguments.of("a command line over 259 bytes", ".", Suite.FIXTURE + " echo -i in.txt " + "x".repeat(260),
                        "longer than 259 bytes"),
                Arguments.of("a command line of 260 bytes", ".", padded(Suite.FIXTURE + " echo -i in.txt ", 260),
                        "longer than 259 bytes"),
                Arguments.of("a program that is not there", ".", "quendrix-no-such-program" + WORK_FILES,
                        "Cannot find the program"),
                Arguments.of("a folder for the program", ".", "./sub" + WORK_FILES, "Permission denied"));
    }

    static String padded(String start, int bytes) {
        return start + "x".repeat(bytes - start.getBytes(StandardCharsets.UTF_8).length);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedBuilds")
    void buildRefusesWithAMessageThatNamesTheCause(String shows, String where, String command, String words)
            throws IOException {
        Files.write(folder.resolve("file"), new byte[0]);
        Files.createDirectories(folder.resolve("sub"));
        Path named = folder.resolve(where).normalize();
        IOException refused = assertThrows(IOException.class,
                () -> Analyser.builder().folder(named).commandLine(command).build());
        assertTrue(refused.getMessage().contains(words), shows + ": " + refused.getMessage());
        assertTrue(refused.getMessage().contains(where.equals(".") ? command : named.toString()), refused.getMessage());
    }

    @Test
    void aPrivateFolderIsMadeAndRemovedWithWhatIsLeftInIt() throws IOException {
        Path made;
        try (Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build()) {
            made = analyser.folder();
            assertTrue(Files.isDirectory(made));
            assertEquals("rwx------", permissions(made));
            assertEquals(List.of("x"), analyser.analyse("x").lines());
            Files.write(made.resolve("left.txt"), new byte[1]);
            Files.createDirectories(made.resolve("sub"));
        }
        assertFalse(Files.exists(made));
    }

    static String permissions(Path path) throws IOException {
        return java.nio.file.attribute.PosixFilePermissions.toString(Files.getPosixFilePermissions(path));
    }

    // --- charsets -------------------------------------------------------------

    static Stream<Arguments> charsets() {
        return Stream.of(
                Arguments.of(StandardCharsets.UTF_8, "žluťoučký kůň 中文 😀"),
                Arguments.of(Charset.forName("windows-1250"), "žluťoučký kůň Łódź"),
                // Charsets whose line end is not the byte 0x0A: U+010A is 0A 01 in
                // UTF-16LE, and IBM037's line end is 0x25.
                Arguments.of(StandardCharsets.UTF_16LE, "a\n\u010Ab \uD83D\uDE00"),
                Arguments.of(Charset.forName("UTF-32"), "a\n\u010Ab"),
                Arguments.of(Charset.forName("IBM037"), "Line one\nline two"),
                // Without a charset: ISO 8859-1, every byte kept.
                Arguments.of(null, "é\u0000ÿ"),
                // Texts encoded a chunk (2^20 characters) at a time, a pair of
                // surrogates across the chunks' border.
                Arguments.of(StandardCharsets.UTF_8, LONG_TEXT),
                Arguments.of(StandardCharsets.UTF_16LE, LONG_TEXT),
                Arguments.of(null, "é".repeat((1 << 20) + 3) + "\nÿ"));
    }

    static final String LONG_TEXT = "x".repeat((1 << 20) - 1) + "\uD83D\uDE00\n" + "žluťoučký kůň\n".repeat(200_000);

    /** Each charset's texts, between the markers and alone. */
    static Stream<Arguments> charsetsAndFramings() {
        return charsets().flatMap(row -> Stream.of(true, false)
                .map(framed -> Arguments.of(row.get()[0], row.get()[1], framed)));
    }

    @ParameterizedTest(name = "{0} framed {2}")
    @MethodSource("charsetsAndFramings")
    void aTextGoesThroughItsCharsetBothWaysAndTheWholeInputFileIsInIt(Charset charset, String text, boolean framed)
            throws IOException {
        Path kept = elsewhere.resolve("kept.txt");
        Analyser.Builder builder = Analyser.builder().folder(folder).commandLine(Suite.FIXTURE + " save " + kept + WORK_FILES)
                .framed(framed);
        if (charset != null) builder.charset(charset);
        String whole = framed ? "<text>\n" + text + "\n</text>\n" : text;
        try (Analyser analyser = builder.build()) {
            assertEquals(List.of(whole.split("\n")), analyser.analyse(text).lines());
            Charset bytes = charset != null ? charset : StandardCharsets.ISO_8859_1;
            assertArrayEquals(whole.getBytes(bytes), Files.readAllBytes(kept));
        }
    }

    /** Output bytes that the charset cannot decode: reported (by line and byte offset), replaced or dropped. */
    static Stream<Arguments> malformedOutputs() {
        String utf8 = "61.0A.62.FF.63.0A";  // "a", then "b", a byte no UTF-8 has, "c"
        String utf16 = "61.00.0A.00.00.DC.62.00";  // "a", then a lone low surrogate before "b"
        return Stream.of(
                Arguments.of(StandardCharsets.UTF_8, utf8, CodingErrorAction.REPORT, null, "on line 2 at byte offset 3"),
                Arguments.of(StandardCharsets.UTF_8, utf8, CodingErrorAction.REPLACE, List.of("a", "b\uFFFDc"), null),
                Arguments.of(StandardCharsets.UTF_8, utf8, CodingErrorAction.IGNORE, List.of("a", "bc"), null),
                Arguments.of(StandardCharsets.UTF_8, "61.EF.BF.BD.0A", CodingErrorAction.REPORT, List.of("a\uFFFD"), null),
                Arguments.of(StandardCharsets.UTF_16LE, utf16, CodingErrorAction.REPORT, null, "on line 2 at byte offset 4"),
                Arguments.of(StandardCharsets.UTF_16LE, utf16, CodingErrorAction.IGNORE, List.of("a", "b"), null),
                Arguments.of(null, utf8, CodingErrorAction.REPORT, List.of("a", "b\u00FFc"), null));
    }

    @ParameterizedTest(name = "{0} {2} {1}")
    @MethodSource("malformedOutputs")
    void malformedOutputIsReportedReplacedOrDropped(Charset charset, String bytes, CodingErrorAction action,
            List<String> lines, String where) throws IOException {
        Analyser.Builder builder = Analyser.builder().folder(folder).commandLine(Suite.FIXTURE + " emit " + bytes + WORK_FILES)
                .malformedOutput(action);
        if (charset != null) builder.charset(charset);
        try (Analyser analyser = builder.build()) {
            if (lines != null) {
                assertEquals(lines, analyser.analyse("x").lines());
                return;
            }
            // Kept whole, its bytes are read once before the result comes, and fail it alike.
            AnalysisException kept = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
            assertEquals(Reason.OUTPUT, kept.reason());
            assertTrue(kept.getMessage().contains(where), kept.getMessage());
            List<String> handed = new ArrayList<>();
            AnalysisException failure = assertThrows(AnalysisException.class, () -> analyser.analyse("x", handed::add));
            assertEquals(Reason.OUTPUT, failure.reason());
            assertTrue(failure.getMessage().contains(where), failure.getMessage());
            assertEquals(List.of("a"), handed, "the lines before the bad one were handed over");
            assertEquals(0, failure.exitStatus());
            assertEquals(List.of(), names(folder));
        }
    }

    /** Bytes in the emit mode's notation: each two hex digits, dot-separated. */
    static byte[] hex(String bytes) {
        if (bytes.isEmpty()) return new byte[0];
        String[] each = bytes.split("\\.");
        byte[] all = new byte[each.length];
        for (int i = 0; i < each.length; i++) all[i] = (byte) Integer.parseInt(each[i], 16);
        return all;
    }

    /** Outputs with their line ends as bytes: the lines, whether the last had its end, in a charset. */
    static Stream<Arguments> outputsAsTheyAre() {
        return Stream.of(
                Arguments.of("LF", null, "61.0A.62.0A", List.of("a", "b"), true),
                Arguments.of("CR LF", null, "61.0D.0A.62.0D.0A", List.of("a", "b"), true),
                Arguments.of("no end", null, "61.0A.62", List.of("a", "b"), false),
                Arguments.of("CR LF, then no end", null, "61.0D.0A.62.0D", List.of("a", "b"), false),
                Arguments.of("an empty line last", null, "61.0A.0A", List.of("a", ""), true),
                Arguments.of("nothing", null, "", List.of(), false),
                Arguments.of("UTF-8, a byte replaced", StandardCharsets.UTF_8, "C5.BE.FF.0D.0A", List.of("ž\uFFFD"), true),
                Arguments.of("UTF-16LE, CR LF", StandardCharsets.UTF_16LE, "61.00.0D.00.0A.00", List.of("a"), true),
                Arguments.of("UTF-16LE, U+010A, no end", StandardCharsets.UTF_16LE, "61.00.0A.00.0A.01",
                        List.of("a", "\u010A"), false),
                Arguments.of("UTF-16LE, nothing", StandardCharsets.UTF_16LE, "", List.of(), false),
                Arguments.of("IBM037, its line end", Charset.forName("IBM037"), "81.25.82.25", List.of("a", "b"), true),
                // A long output, over many reads, whose last line has no end.
                Arguments.of("many reads", null, "61*300000.0A.62*200000", List.of("a".repeat(300_000),
                        "b".repeat(200_000)), false));
    }

    /**
     * The output as it is: its bytes unchanged, whether its last line
     * ended, the same for a run whose lines went to a consumer (its bytes
     * empty there) and for an asynchronous one.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("outputsAsTheyAre")
    void theOutputComesAsItIsWithWhetherItsLastLineEnded(String name, Charset charset, String bytes,
            List<String> lines, boolean ended) throws Exception {
        Analyser.Builder builder = Analyser.builder().folder(folder).malformedOutput(CodingErrorAction.REPLACE)
                .commandLine(Suite.FIXTURE + " emit " + (bytes.isEmpty() ? "." : bytes) + WORK_FILES);
        if (charset != null) builder.charset(charset);
        byte[] expected = new byte[0];
        if (!bytes.isEmpty()) {
            java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
            for (String part : bytes.split("\\.")) {
                String[] repeated = part.split("\\*");
                int count = repeated.length > 1 ? Integer.parseInt(repeated[1]) : 1;
                for (int i = 0; i < count; i++) all.write(Integer.parseInt(repeated[0], 16));
            }
            expected = all.toByteArray();
        }
        try (Analyser analyser = builder.build()) {
            AnalysisResult result = analyser.analyse("x");
            assertArrayEquals(expected, result.bytes());
            assertEquals(ended, result.lastLineEnded());
            assertEquals(lines, result.lines());
            assertEquals(lines, result.lines(), "the same lines again");
            AnalysisResult later = analyser.analyseAsync("x").get(60, TimeUnit.SECONDS);
            assertEquals(lines, later.lines());
            assertArrayEquals(expected, later.bytes());
            assertEquals(ended, later.lastLineEnded());
            List<String> handed = new ArrayList<>();
            AnalysisResult consumed = analyser.analyse("x", handed::add);
            assertEquals(lines, handed);
            assertEquals(ended, consumed.lastLineEnded());
            assertArrayEquals(new byte[0], consumed.bytes(), "a consumer had the output");
            assertEquals(List.of(), consumed.lines());
        }
        assertEquals(List.of(), names(folder));
    }

    /** Each call of bytes() gives an array of its own. */
    @Test
    void theOutputsBytesAreTheResultsOwn() throws IOException {
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(Suite.FIXTURE + " emit 61.0A" + WORK_FILES).build()) {
            AnalysisResult result = analyser.analyse("x");
            result.bytes()[0] = 'z';
            assertArrayEquals(hex("61.0A"), result.bytes());
            assertEquals(List.of("a"), result.lines());
        }
    }

    /**
     * An output in a charset of its own: the text is written in the
     * instance's charset (its markers too, where that charset is not
     * ASCII's), and the output decoded in the output's, by the same rules.
     */
    static Stream<Arguments> outputCharsets() {
        String iconv = "iconv -f %s -t %s <\"$0\" >\"$1\"";
        return Stream.of(
                Arguments.of("UTF-8 in, ISO 8859-1 out", StandardCharsets.UTF_8, StandardCharsets.ISO_8859_1,
                        List.of("/bin/sh", "-c", String.format(iconv, "UTF-8", "ISO-8859-1"), "{input}", "{output}"),
                        "café olé\nÿ", List.of("café olé", "ÿ"), "63.61.66.E9.20.6F.6C.E9.0A.FF"),
                Arguments.of("ISO 8859-1 in, UTF-16LE out", null, StandardCharsets.UTF_16LE,
                        List.of("/bin/sh", "-c", String.format(iconv, "ISO-8859-1", "UTF-16LE"), "{input}", "{output}"),
                        "é\n", List.of("é"), "E9.00.0A.00"),
                // The markers in the text's charset, UTF-16LE; the analyser copies them into an output read in UTF-8.
                Arguments.of("UTF-16LE in, framed, UTF-8 out", StandardCharsets.UTF_16LE, StandardCharsets.UTF_8,
                        List.of(Suite.FIXTURE, "copy", "-i", "in.txt", "-o", "out.txt"), "a", null,
                        "3C.00.74.00.65.00.78.00.74.00.3E.00.0A.00.61.00.0A.00.3C.00.2F.00.74.00.65.00.78.00.74.00.3E.00.0A.00"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("outputCharsets")
    void theOutputMayHaveACharsetOfItsOwn(String name, Charset charset, Charset outputCharset, List<String> words,
            String text, List<String> lines, String bytes) throws IOException {
        Analyser.Builder builder = Analyser.builder().folder(folder).outputCharset(outputCharset).commandLine(words)
                .malformedOutput(CodingErrorAction.REPLACE);
        if (charset != null) builder.charset(charset);
        try (Analyser analyser = builder.build()) {
            AnalysisResult result = analyser.analyse(text);
            assertArrayEquals(hex(bytes), result.bytes());
            if (lines != null) assertEquals(lines, result.lines());
        }
    }

    @Test
    void withoutACharsetACharacterBeyondLatin1IsRefusedBeforeAnyFileIsTouched() throws IOException {
        Path kept = elsewhere.resolve("kept.txt");
        try (Analyser analyser = analyser("save " + kept)) {
            IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                    () -> analyser.analyse("ok Москва"));
            assertTrue(refused.getMessage().contains("U+041C at index 3") && refused.getMessage().contains("charset(...)"),
                    refused.getMessage());
            // In a later chunk of a long text, at its own index.
            refused = assertThrows(IllegalArgumentException.class, () -> analyser.analyse("a".repeat(3 << 20) + "Ж"));
            assertTrue(refused.getMessage().contains("U+0416 at index " + (3 << 20)), refused.getMessage());
            assertFalse(Files.exists(kept));
            assertEquals(List.of(), names(folder));
        }
    }

    @Test
    void aCharacterThatTheCharsetCannotEncodeTouchesNoFile() throws IOException {
        Files.write(folder.resolve("in.txt"), new byte[] {'k'});
        try (Analyser analyser = Analyser.builder().folder(folder).charset(Charset.forName("windows-1250"))
                .commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build()) {
            IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                    () -> analyser.analyse("ok 中"));
            assertTrue(refused.getMessage().contains("U+4E2D at index 3"), refused.getMessage());
            refused = assertThrows(IllegalArgumentException.class, () -> analyser.analyse("a".repeat(3 << 20) + "中"));
            assertTrue(refused.getMessage().contains("U+4E2D at index " + (3 << 20)), refused.getMessage());
        }
        assertArrayEquals(new byte[] {'k'}, Files.readAllBytes(folder.resolve("in.txt")));
    }

    // --- failures ---------------------------------------------------------------

    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("input file in a missing folder", Suite.FIXTURE + " echo -i no/such/in.txt -o out.txt", 0,
                        Reason.INPUT, List.of("\"no/such/in.txt\"", "No such file or directory"), -1, ""),
                Arguments.of("past its time limit", Suite.FIXTURE + " sleep 60000" + WORK_FILES, 200, Reason.TIME_LIMIT,
                        List.of("Time limit", "sleep 60000"), -1, ""),
                Arguments.of("no output written", Suite.FIXTURE + " fail lexicon.dat not found" + WORK_FILES, 0,
                        Reason.OUTPUT, List.of("\"out.txt\"", "No such file or directory", "exit status 1",
                                "lexicon.dat"), 1, "lexicon.dat\n"),
                Arguments.of("an output that is a folder", Suite.FIXTURE + " none -i in.txt -o sub", 0, Reason.OUTPUT,
                        List.of("\"sub\"", "not a regular file"), 0, ""));
    }

    /** Each failure's reason, words, and what the analyser left to tell: its exit status and error text. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void eachFailureHasItsReasonAndAMessageThatNamesIt(String shows, String command, int limit, Reason reason,
            List<String> words, int exitStatus, String errorText) throws IOException {
        assumeFalse(EMULATED && reason == Reason.START, "qemu-user reports no failed exec");
        Files.createDirectories(folder.resolve("sub"));
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(command)
                .timeLimit(Duration.ofMillis(limit)).build()) {
            AnalysisException failure = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
            assertEquals(reason, failure.reason(), shows + ": " + failure.getMessage());
            for (String word : words) assertTrue(failure.getMessage().contains(word), shows + ": " + failure.getMessage());
            assertEquals(exitStatus, failure.exitStatus(), shows);
            assertEquals(errorText, failure.errorText(), shows);
            assertEquals(List.of("sub"), names(folder), shows + ": no work file is left");
        }
    }

    // --- at once ----------------------------------------------------------------

    @Test
    void twoInstancesRunAtOnce() throws Exception {
        // Each analyser waits for the other's file: only runs that overlap meet.
        Path a = elsewhere.resolve("a");
        Path b = elsewhere.resolve("b");
        Files.createDirectories(folder.resolve("one"));
        Files.createDirectories(folder.resolve("two"));
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try (Analyser one = Analyser.builder().folder(folder.resolve("one")).commandLine(Suite.FIXTURE + " meet " + a + " " + b + WORK_FILES).build();
             Analyser two = Analyser.builder().folder(folder.resolve("two")).commandLine(Suite.FIXTURE + " meet " + b + " " + a + WORK_FILES).build()) {
            Future<AnalysisResult> first = pool.submit(() -> one.analyse("1"));
            Future<AnalysisResult> second = pool.submit(() -> two.analyse("2"));
            assertEquals(List.of("met"), first.get().lines());
            assertEquals(List.of("met"), second.get().lines());
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * Four runs at once on one instance: each analyser waits until the four
     * have made a file in "g", named relative to their current folder, so
     * only runs that overlap, each in the instance's folder, get there;
     * each hands back its own text, and the work files of all four go.
     */
    @Test
    void oneInstanceRunsAsManyTextsAtOnceAsItsConcurrency() throws Exception {
        Files.createDirectory(folder.resolve("g"));
        ExecutorService pool = Executors.newFixedThreadPool(6);
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(4)
                .commandLine(Suite.FIXTURE + " gather g 4" + WORK_FILES).build()) {
            List<Future<AnalysisResult>> runs = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                String text = "text " + i;
                runs.add(pool.submit(() -> analyser.analyse(text)));
            }
            for (int i = 0; i < 4; i++) assertEquals(List.of("text " + i, "gathered"), runs.get(i).get().lines());
            assertEquals(List.of("g"), names(folder));
            assertEquals(Suite.FIXTURE + " gather g 4" + WORK_FILES, analyser.commandLine());
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * A command line of words: a program and work files whose names hold
     * blanks, arguments with quotes, backslashes and more than 259 bytes,
     * each handed on as it is, and two runs at once with work files of
     * their own.
     */
    @Test
    void aCommandLineOfWordsHandsEachWordOnAsItIs() throws Exception {
        Path programs = Files.createDirectories(elsewhere.resolve("the programs"));
        Path program = Files.copy(Path.of(Suite.FIXTURE), programs.resolve("an analyser"));
        program.toFile().setExecutable(true);
        String long300 = "x".repeat(300);
        List<String> words = List.of(program.toString(), "report", "a \"quoted\" word", "back\\slash\\", "",
                long300, "-i", "the input.txt", "-o", "the output.txt");
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(words).build()) {
            List<String> lines = analyser.analyse("x").lines();
            List<String> arguments = lines.stream().filter(l -> l.startsWith("arg ")).map(l -> l.substring(4))
                    .collect(Collectors.toList());
            assertEquals(words.subList(1, words.size()), arguments.subList(1, arguments.size()));
            assertEquals(String.join(" ", words), analyser.commandLine());
            assertEquals(List.of(), names(folder));
        }
        // Its runs at once rename the words of their work files.
        Files.createDirectory(folder.resolve("g"));
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(2)
                .commandLine(List.of(program.toString(), "gather", "g", "2", "-i", "in put.txt", "-o", "out put.txt"))
                .build()) {
            gatherTwoAtOnce(analyser);
        }
        IOException noInput = assertThrows(IOException.class,
                () -> Analyser.builder().folder(folder).commandLine(List.of(program.toString(), "echo", "-o", "x")).build());
        assertTrue(noInput.getMessage().contains("names no input file"), noInput.getMessage());
        assertThrows(IllegalArgumentException.class, () -> Analyser.builder().commandLine(List.of()));
    }

    /**
     * Work files' names of 4,000 bytes (in folders of their own) go to the
     * analyser and back, renamed for a second run at once too; a name of
     * 4,096 bytes is refused.
     */
    @Test
    void workFilesOfFourThousandBytesMakeTheRoundTrip() throws Exception {
        StringBuilder deep = new StringBuilder();
        while (deep.length() < 3993 - 251) deep.append(deep.length() == 0 ? "" : "/").append("d".repeat(250));
        int rest = 3993 - deep.length() - 1;
        deep.append("/").append("e".repeat(rest));
        Path inner = Files.createDirectories(folder.resolve(deep.toString()));
        String input = deep + "/in.txt";
        String output = deep + "/out.tx";
        assertEquals(4000, input.length());
        assertEquals(4000, output.length());
        Files.createDirectory(folder.resolve("g"));
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(2)
                .commandLine(List.of(Suite.FIXTURE, "gather", "g", "2", "-i", input, "-o", output)).build()) {
            gatherTwoAtOnce(analyser);
        }
        assertEquals(List.of(), names(inner));
        IOException tooLong = assertThrows(IOException.class, () -> Analyser.builder().folder(folder)
                .commandLine(List.of(Suite.FIXTURE, "echo", "-i", input + "x".repeat(96), "-o", output)).build());
        assertTrue(tooLong.getMessage().contains("longer than 4095 bytes"), tooLong.getMessage());
    }

    /**
     * Placeholders stand for the work files wherever they are in a word, the
     * library names the files (a set per run at once), and no word is taken
     * for an option of its own: sh's -e stays sh's.
     */
    @Test
    void placeholdersNameTheWorkFilesInsideAnyWordAndAtAnyConcurrency() throws Exception {
        Files.createDirectory(folder.resolve("g"));
        List<String> words = List.of("/bin/sh", "-e", "-c", "exec \"$0\" gather g 2 -i \"$1\" -o \"${2#--out=}\"",
                Suite.FIXTURE, "{input}", "--out={output}");
        // The fixture reads the markers, which framed(true) still asks for.
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(2).commandLine(words).framed(true)
                .build()) {
            gatherTwoAtOnce(analyser);
            assertEquals(String.join(" ", words), analyser.commandLine());
        }
        assertEquals(List.of("g"), names(folder), "the work files are gone");
        // {error} names the error file; without it there is none.
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(List.of("/bin/sh", "-c",
                "printf oops >\"$2\"; cp \"$0\" \"$1\"", "{input}", "{output}", "{error}")).build()) {
            AnalysisResult result = analyser.analyse("x");
            assertEquals(List.of("x"), result.lines(), "the text alone, placeholders' default");
            assertEquals("oops", result.errorText());
        }
        // The analyser's standard input is the null device, not the JVM's (which holds bytes here).
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(List.of("/bin/sh", "-c",
                "head -c 16 >\"$1\"", "{input}", "{output}")).build()) {
            assertEquals(List.of(), analyser.analyse("x").lines());
        }
        for (String missing : List.of("{input}", "{output}")) {
            List<String> without = List.of("/bin/sh", "-c", ":", "{input}", "{output}").stream()
                    .filter(word -> !word.equals(missing)).collect(Collectors.toList());
            IOException refused = assertThrows(IOException.class,
                    () -> Analyser.builder().folder(folder).commandLine(without).build());
            assertTrue(refused.getMessage().contains("no " + missing), refused.getMessage());
        }
    }

    /** How each exchange and shape of command line has the analyser copy its input file to its output. */
    static Stream<Arguments> copyingCommandLines() {
        List<String> copy = List.of("/bin/sh", "-c", "cp \"$0\" \"$1\"", "{input}", "{output}");
        return Stream.of(
                Arguments.of("-i -o -e in a string", Analyser.Exchange.FILES, Suite.FIXTURE + " copy" + WORK_FILES, true),
                Arguments.of("-i -o -e in words", Analyser.Exchange.FILES,
                        List.of(Suite.FIXTURE, "copy", "-i", "in.txt", "-o", "out.txt"), true),
                Arguments.of("trelk.ini's", Analyser.Exchange.FILES, null, true),
                Arguments.of("placeholders", Analyser.Exchange.FILES, copy, false),
                Arguments.of("a placeholder inside a word", Analyser.Exchange.FILES,
                        List.of("/bin/sh", "-c", "cp \"$0\" \"${1#--out=}\"", "{input}", "--out={output}"), false),
                Arguments.of("the standard streams, words", Analyser.Exchange.STANDARD_STREAMS, List.of("cat"), false),
                Arguments.of("the standard streams, a string", Analyser.Exchange.STANDARD_STREAMS, "cat", false));
    }

    /**
     * The markers frame the text by default only where the command line
     * names its work files by -i, -o and -e; framed(true) and framed(false)
     * have them or not whatever the exchange.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("copyingCommandLines")
    void theMarkersFrameTheTextByDefaultOnlyWhereOptionsNameTheFiles(String name, Analyser.Exchange exchange,
            Object commandLine, boolean framedByDefault) throws IOException {
        if (commandLine == null) Files.writeString(folder.resolve("trelk.ini"), Suite.FIXTURE + " copy" + WORK_FILES + "\n");
        for (Boolean framed : java.util.Arrays.asList(null, true, false)) {
            Analyser.Builder builder = Analyser.builder().folder(folder).exchange(exchange);
            if (commandLine instanceof String) builder.commandLine((String) commandLine);
            @SuppressWarnings("unchecked")
            List<String> words = commandLine instanceof List ? (List<String>) commandLine : null;
            if (words != null) builder.commandLine(words);
            if (framed != null) builder.framed(framed);
            boolean markers = framed != null ? framed : framedByDefault;
            try (Analyser analyser = builder.build()) {
                AnalysisResult result = analyser.analyse("a text");
                assertEquals(markers ? "<text>\na text\n</text>\n" : "a text",
                        new String(result.bytes(), StandardCharsets.ISO_8859_1), "framed " + framed);
            }
        }
    }

    /** The work files as the analyser's standard streams; the command line's -i, -o and -e are its own. */
    @Test
    void withTheStandardStreamsTheWorkFilesAreTheAnalysersConsole() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        List<String> words = List.of("/bin/sh", "-e", "-c", "tr a-z A-Z; echo \"warned $0\" >&2", "-o");
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(2)
                .exchange(Analyser.Exchange.STANDARD_STREAMS).commandLine(words).build()) {
            Future<AnalysisResult> first = pool.submit(() -> analyser.analyse("one"));
            Future<AnalysisResult> second = pool.submit(() -> analyser.analyse("two"));
            for (Future<AnalysisResult> run : List.of(first, second)) {
                AnalysisResult result = run.get(60, TimeUnit.SECONDS);
                String text = run == first ? "ONE" : "TWO";
                assertEquals(List.of(text), result.lines(), "the text alone, the standard streams' default");
                assertEquals("warned -o\n", result.errorText());
            }
        } finally {
            pool.shutdownNow();
        }
        assertEquals(List.of(), names(folder), "the work files are gone");
        // A command line as a string is words too; the console is no other's to set.
        try (Analyser analyser = Analyser.builder().folder(folder).exchange(Analyser.Exchange.STANDARD_STREAMS)
                .commandLine("tr -d e").framed(false).build()) {
            assertEquals(List.of("thr"), analyser.analyse("three").lines());
        }
        assertThrows(IllegalStateException.class, () -> Analyser.builder().exchange(Analyser.Exchange.STANDARD_STREAMS)
                .commandLine("cat").standardOutput(Redirect.DISCARD).build());
        assertThrows(IllegalStateException.class,
                () -> Analyser.builder().exchange(Analyser.Exchange.STANDARD_STREAMS).build());
    }

    // --- the analyser's console and environment ---------------------------

    /**
     * The console as lines: each stream's in order, whole, decoded, a last
     * line without its end; handed on while the analyser runs (it waits for
     * its first line to be seen); a consumer that throws gets no more of
     * that run, whose result comes all the same, and nothing is left.
     */
    @Test
    void theConsoleComesAsLinesWhileTheAnalyserRuns() throws Exception {
        Path seen = elsewhere.resolve("seen");
        List<String> out = Collections.synchronizedList(new ArrayList<>());
        List<String> err = Collections.synchronizedList(new ArrayList<>());
        java.util.concurrent.atomic.AtomicInteger throwing = new java.util.concurrent.atomic.AtomicInteger();
        // What the library logs (System.Logger, here through java.util.logging), kept from the console.
        java.util.logging.Logger log = java.util.logging.Logger.getLogger("org.quendrix");
        List<java.util.logging.LogRecord> logged = Collections.synchronizedList(new ArrayList<>());
        java.util.logging.Handler keeper = new java.util.logging.Handler() {
            @Override
            public void publish(java.util.logging.LogRecord record) {
                logged.add(record);
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        log.addHandler(keeper);
        log.setUseParentHandlers(false);
        String script = "echo first; while [ ! -e \"$2\" ]; do sleep 0.01; done;"
                + " printf 'žluť\\n\\nlast'; printf 'e1\\r\\ne2\\n' >&2; cp \"$0\" \"$1\"";
        try (Analyser analyser = Analyser.builder().folder(folder).charset(StandardCharsets.UTF_8)
                .commandLine(List.of("/bin/sh", "-c", script, "{input}", "{output}", seen.toString()))
                .standardOutput(line -> {
                    out.add(line);
                    if (line.equals("first")) {
                        try {
                            Files.createFile(seen);
                        } catch (IOException e) {
                            throw new java.io.UncheckedIOException(e);
                        }
                    }
                })
                .standardError(line -> {
                    err.add(line);
                    if (throwing.incrementAndGet() == 1) throw new IllegalStateException("a consumer's fault");
                }).build()) {
            assertEquals(List.of("x"), analyser.analyse("x").lines());
            assertEquals(List.of("first", "žluť", "", "last"), out);
            assertEquals(List.of("e1"), err, "a consumer that threw gets no more of the run");
            assertEquals(1, logged.size(), "logged once");
            assertTrue(logged.get(0).getMessage().contains("standard error"), logged.get(0).getMessage());
            assertEquals("a consumer's fault", logged.get(0).getThrown().getMessage());
            // The next run hands it its lines again.
            out.clear();
            err.clear();
            Files.delete(seen);
            assertEquals(List.of("y"), analyser.analyseAsync("y").get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("first", "žluť", "", "last"), out);
            assertEquals(List.of("e1", "e2"), err);
        } finally {
            log.removeHandler(keeper);
            log.setUseParentHandlers(true);
        }
        assertEquals(1, logged.size());
        // A long line of two-byte characters, read and decoded across many reads.
        List<String> echoed = new ArrayList<>();
        String text = "ž".repeat(50_000);
        try (Analyser analyser = Analyser.builder().folder(folder).charset(StandardCharsets.UTF_8)
                .commandLine(List.of("/bin/sh", "-c", "cat \"$0\"; cp \"$0\" \"$1\"", "{input}", "{output}"))
                .standardOutput(echoed::add).build()) {
            analyser.analyse(text);
            assertEquals(List.of(text), echoed);
        }
        assertEquals(List.of(), names(folder));
    }

    static Stream<Arguments> consoles() {
        Redirect to = Redirect.to(new File("console-out.txt"));
        return Stream.of(
                Arguments.of("to files, a variable set", to, Redirect.to(new File("console-err.txt")), "QX", "a b",
                        "QX=a b", List.of("out QX"), List.of("err QX")),
                Arguments.of("appended to, twice", Redirect.appendTo(new File("console-out.txt")),
                        Redirect.appendTo(new File("console-out.txt")), "QX", "1", "QX=1",
                        List.of("out QX", "err QX", "out QX", "err QX"), null),
                Arguments.of("discarded, a variable removed", Redirect.DISCARD, Redirect.DISCARD, "HOME", null,
                        "HOME unset", null, null),
                Arguments.of("the JVM's own, its environment", Redirect.INHERIT, Redirect.INHERIT, "PATH", "",
                        "PATH=", null, null));
    }

    /** The runs' consoles go where the builder says, relative files in the JVM's current folder, and twice. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("consoles")
    void theAnalysersConsoleAndEnvironmentAreTheBuilders(String name, Redirect out, Redirect err, String variable,
            String value, String expected, List<String> outLines, List<String> errLines) throws IOException {
        Path outFile = Path.of("console-out.txt").toAbsolutePath();
        Path errFile = Path.of("console-err.txt").toAbsolutePath();
        Files.deleteIfExists(outFile);
        Files.deleteIfExists(errFile);
        try (Analyser analyser = Analyser.builder().folder(folder).standardOutput(out).standardError(err)
                .environment(variable, value).environment("QUENDRIX_UNUSED", "x")
                .commandLine(Suite.FIXTURE + " console " + variable + WORK_FILES).build()) {
            assertEquals(List.of(expected), analyser.analyse("x").lines());
            assertEquals(List.of(expected), analyser.analyse("x").lines());
        }
        if (outLines != null) assertEquals(outLines, Files.readAllLines(outFile));
        if (errLines != null) assertEquals(errLines, Files.readAllLines(errFile));
        if (out.type() == Redirect.Type.INHERIT || out == Redirect.DISCARD) assertFalse(Files.exists(outFile));
        Files.deleteIfExists(outFile);
        Files.deleteIfExists(errFile);
    }

    @Test
    void aConsoleThatCannotBeOpenedFailsTheStartAndPipesAreRefused() throws IOException {
        assertThrows(IllegalArgumentException.class, () -> Analyser.builder().standardOutput(Redirect.PIPE));
        assertThrows(IllegalArgumentException.class, () -> Analyser.builder().standardError(Redirect.from(new File("x"))));
        assertThrows(IllegalArgumentException.class, () -> Analyser.builder().environment("A=B", "c"));
        assertThrows(IllegalArgumentException.class, () -> Analyser.builder().environment("", "c"));
        try (Analyser analyser = Analyser.builder().folder(folder)
                .standardError(Redirect.to(elsewhere.resolve("no/such/folder/err").toFile()))
                .commandLine(Suite.FIXTURE + " console QX" + WORK_FILES).build()) {
            AnalysisException failed = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
            // qemu-user reports no failed start: its child ends with 127 there.
            if (EMULATED && failed.reason() == Reason.OUTPUT) {
                assertTrue(failed.getMessage().contains("exit status 127"), failed.getMessage());
            } else {
                assertEquals(Reason.START, failed.reason(), failed.getMessage());
                assertTrue(failed.getMessage().contains("No such file"), failed.getMessage());
            }
            assertEquals(List.of(), names(folder));
        }
    }

    /**
     * close() racing runs on eight threads, synchronous and asynchronous,
     * on one instance of concurrency four: every run ends whole or with
     * CLOSED, and nothing is left in the folder (the sanitizer build runs
     * this too).
     */
    @Test
    void closeRacingRunsEndsEachWholeOrClosed() throws Exception {
        for (int round = 0; round < 5; round++) {
            Analyser analyser = Analyser.builder().folder(folder).concurrency(4)
                    .commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build();
            ExecutorService pool = Executors.newFixedThreadPool(8);
            List<Future<List<Reason>>> threads = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                boolean async = t % 2 == 0;
                threads.add(pool.submit(() -> {
                    List<Reason> failures = new ArrayList<>();
                    for (int i = 0; i < 40; i++) {
                        String text = "text " + i;
                        try {
                            AnalysisResult result = async ? analyser.analyseAsync(text).get() : analyser.analyse(text);
                            assertEquals(List.of(text), result.lines());
                        } catch (AnalysisException e) {
                            failures.add(e.reason());
                        } catch (java.util.concurrent.ExecutionException e) {
                            failures.add(((AnalysisException) e.getCause()).reason());
                        }
                    }
                    return failures;
                }));
            }
            Thread.sleep(20 + 10 * round);
            analyser.close();
            for (Future<List<Reason>> thread : threads) {
                for (Reason reason : thread.get(120, TimeUnit.SECONDS)) assertEquals(Reason.CLOSED, reason);
            }
            pool.shutdownNow();
            assertEquals(List.of(), names(folder));
        }
    }

    @Test
    void aSecondInstanceOnTheSameFolderIsToldItIsBusy() throws Exception {
        Path pids = elsewhere.resolve("pids");
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try (Analyser holder = analyser("family " + pids + Suite.AWAY); Analyser other = analyser("echo")) {
            Future<AnalysisResult> held = pool.submit(() -> holder.analyse("held"));
            while (!Files.exists(pids)) Thread.sleep(5);
            AnalysisException busy = assertThrows(AnalysisException.class, () -> other.analyse("x"));
            assertEquals(Reason.FOLDER_BUSY, busy.reason());
            assertTrue(busy.getMessage().contains("\"in.txt\""), busy.getMessage());
            holder.close();
            java.util.concurrent.ExecutionException ended =
                    assertThrows(java.util.concurrent.ExecutionException.class, held::get);
            assertEquals(Reason.CLOSED, ((AnalysisException) ended.getCause()).reason());
            assertEquals(List.of("free again"), other.analyse("free again").lines());
        } finally {
            pool.shutdownNow();
        }
    }

    /** A child that left the analyser's group and session is gone when the run's result is there. */
    @ParameterizedTest(name = "async {0}")
    @ValueSource(booleans = {false, true})
    void whatARunLeftBehindEndsBeforeItsResultComes(boolean async) throws Exception {
        assumeFalse(EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        Path pids = elsewhere.resolve("pids");
        try (Analyser analyser = analyser("abandon " + pids)) {
            AnalysisResult result = async ? analyser.analyseAsync("x").get(60, TimeUnit.SECONDS) : analyser.analyse("x");
            assertEquals(List.of("abandoned"), result.lines());
            long child = Long.parseLong(Files.readString(pids).trim());
            assertFalse(ProcessHandle.of(child).map(ProcessHandle::isAlive).orElse(false),
                    "the analyser's child " + child + " outlived its run");
        }
    }

    @Test
    void closeStopsARunInProgressWithAllItStarted() throws Exception {
        Path pids = elsewhere.resolve("pids");
        Analyser analyser = analyser("family " + pids + Suite.AWAY);
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            Future<AnalysisResult> running = pool.submit(() -> analyser.analyse("x"));
            while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
            String[] family = Files.readString(pids).trim().split(" ");
            analyser.close();
            java.util.concurrent.ExecutionException ended =
                    assertThrows(java.util.concurrent.ExecutionException.class, running::get);
            assertEquals(Reason.CLOSED, ((AnalysisException) ended.getCause()).reason());
            for (String pid : family) {
                ProcessHandle.of(Long.parseLong(pid)).ifPresent(p -> {
                    try {
                        p.onExit().get(60, TimeUnit.SECONDS);
                    } catch (Exception e) {
                        throw new AssertionError("process " + pid + " outlived the close", e);
                    }
                });
            }
            assertEquals(List.of(), names(folder));
            AnalysisException later = assertThrows(AnalysisException.class, () -> analyser.analyse("x"));
            assertEquals(Reason.CLOSED, later.reason());
            analyser.close();
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * How a run's thread is interrupted: its own interrupt, a cancelled
     * future, a pool shut down now, and the interrupt of a virtual thread
     * (JDK 21 and later), which parks while its analyser runs.
     */
    enum Interruption { INTERRUPT, CANCEL, SHUTDOWN_NOW, VIRTUAL_THREAD }

    /** A virtual thread per task, or null before JDK 21. */
    static ExecutorService virtualThreads() {
        try {
            return (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    @ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.EnumSource(Interruption.class)
    @Timeout(value = 300, unit = TimeUnit.SECONDS)  // two families' starts under emulation
    void anInterruptEndsTheRunWithAllItStartedAndLeavesTheInstanceUsable(Interruption how) throws Exception {
        Path pids = elsewhere.resolve("pids");
        ExecutorService virtual = how == Interruption.VIRTUAL_THREAD ? virtualThreads() : null;
        org.junit.jupiter.api.Assumptions.assumeTrue(how != Interruption.VIRTUAL_THREAD || virtual != null,
                "virtual threads come with JDK 21");
        try (Analyser analyser = analyser("family " + pids + Suite.AWAY)) {
            ExecutorService pool = virtual != null ? virtual : Executors.newSingleThreadExecutor();
            java.util.concurrent.CompletableFuture<AnalysisException> failed = new java.util.concurrent.CompletableFuture<>();
            java.util.concurrent.CompletableFuture<Boolean> stillInterrupted = new java.util.concurrent.CompletableFuture<>();
            java.util.concurrent.CompletableFuture<Thread> runner = new java.util.concurrent.CompletableFuture<>();
            Future<?> running = pool.submit(() -> {
                runner.complete(Thread.currentThread());
                try {
                    analyser.analyse("x");
                    failed.complete(null);
                } catch (AnalysisException e) {
                    failed.complete(e);
                }
                stillInterrupted.complete(Thread.currentThread().isInterrupted());
            });
            while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
            String[] family = Files.readString(pids).trim().split(" ");
            switch (how) {
                case INTERRUPT:
                    runner.get().interrupt();
                    break;
                case CANCEL:
                    running.cancel(true);
                    break;
                case SHUTDOWN_NOW:
                    pool.shutdownNow();
                    break;
                case VIRTUAL_THREAD:
                    // Parked, not held in a native call: its carrier is free meanwhile.
                    Thread thread = runner.get();
                    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
                    while (thread.getState() != Thread.State.WAITING && System.nanoTime() < deadline) Thread.sleep(5);
                    assertEquals(Thread.State.WAITING, thread.getState(), "the virtual thread parks");
                    thread.interrupt();
                    break;
            }
            AnalysisException failure = failed.get(60, TimeUnit.SECONDS);
            assertEquals(Reason.INTERRUPTED, failure == null ? null : failure.reason(), String.valueOf(failure));
            assertTrue(stillInterrupted.get(), "the interrupt status stays set");
            for (String pid : family) WorkFolderTest.assertEnded(new long[] {Long.parseLong(pid)});
            assertEquals(List.of(), names(folder));
            pool.shutdownNow();
            // The instance goes on; a thread that is interrupted already writes nothing.
            Files.delete(pids);
            Thread.currentThread().interrupt();
            try {
                assertEquals(Reason.INTERRUPTED, assertThrows(AnalysisException.class, () -> analyser.analyse("x")).reason());
            } finally {
                assertTrue(Thread.interrupted());
            }
            assertEquals(List.of(), names(folder));
            assertFalse(Files.exists(pids), "nothing was started");
            // The next run starts as ever: its family is there until a close.
            // The same for each way of interrupting, so shown once.
            if (how != Interruption.INTERRUPT) return;
            ExecutorService next = Executors.newSingleThreadExecutor();
            try {
                Future<AnalysisResult> again = next.submit(() -> analyser.analyse("x"));
                while (!again.isDone() && (!Files.exists(pids) || !Files.readString(pids).endsWith("\n"))) {
                    Thread.sleep(5);
                }
                analyser.close();
                java.util.concurrent.ExecutionException closed =
                        assertThrows(java.util.concurrent.ExecutionException.class, again::get);
                assertEquals(Reason.CLOSED, ((AnalysisException) closed.getCause()).reason());
            } finally {
                next.shutdownNow();
            }
        }
    }

    /** What stops a run while its text is written: an interrupt, a close(), its future cancelled. */
    enum WriteStop { INTERRUPT, CLOSE, CANCEL_FUTURE }

    /**
     * A text big enough that its input file is seen while it is written:
     * the stop ends the writing there, so that no analyser starts and no
     * cut text is left, and the turn is free for the next run.
     */
    @ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.EnumSource(WriteStop.class)
    void aStopWhileTheTextIsWrittenEndsTheWritingAndStartsNothing(WriteStop how) throws Exception {
        Path started = elsewhere.resolve("started");
        String text = "a".repeat(128 << 20);
        Analyser analyser = analyser("save " + started);
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            java.util.concurrent.CompletableFuture<Thread> runner = new java.util.concurrent.CompletableFuture<>();
            java.util.concurrent.CompletableFuture<AnalysisResult> async = null;
            Future<AnalysisResult> running = null;
            if (how == WriteStop.CANCEL_FUTURE) {
                async = analyser.analyseAsync(text);
            } else {
                running = pool.submit(() -> {
                    runner.complete(Thread.currentThread());
                    return analyser.analyse(text);
                });
            }
            Path input = folder.resolve("in.txt");
            while (!Files.exists(input) || Files.size(input) == 0) Thread.sleep(1);
            switch (how) {
                case INTERRUPT:
                    runner.get().interrupt();
                    break;
                case CLOSE:
                    analyser.close();
                    break;
                case CANCEL_FUTURE:
                    assertTrue(async.cancel(false));
                    break;
            }
            if (running != null) {
                java.util.concurrent.ExecutionException failed =
                        assertThrows(java.util.concurrent.ExecutionException.class, running::get);
                AnalysisException failure = (AnalysisException) failed.getCause();
                assertEquals(how == WriteStop.CLOSE ? Reason.CLOSED : Reason.INTERRUPTED, failure.reason());
                assertTrue(failure.getMessage().contains("was written"), failure.getMessage());
            }
            // The cancelled run lets go on its own thread; the next run takes its turn after it.
            if (how == WriteStop.CANCEL_FUTURE) {
                assertEquals(List.of("<text>", "x", "</text>"), analyser.analyse("x").lines());
                Files.delete(started);
            }
            assertEquals(List.of(), names(folder));
            assertFalse(Files.exists(started), "no analyser was started");
        } finally {
            pool.shutdownNow();
            analyser.close();
        }
    }

    /**
     * Forty asynchronous runs in progress on one instance, more than its
     * concurrency of twenty: the first twenty gather (only runs that overlap
     * get there), the rest take their turns and gather in their own folder;
     * where one thread waits for every analyser, they hold no thread each.
     */
    @Test
    void asynchronousRunsTakeTheirTurnsAndHoldNoThreadEach() throws Exception {
        int runs = 40;
        Files.createDirectories(folder.resolve("g"));
        java.lang.management.ThreadMXBean threads = java.lang.management.ManagementFactory.getThreadMXBean();
        try (Analyser analyser = Analyser.builder().folder(folder).concurrency(runs / 2)
                .commandLine(Suite.FIXTURE + " gather g " + runs / 2 + WORK_FILES).build()) {
            int before = threads.getThreadCount();
            List<java.util.concurrent.CompletableFuture<AnalysisResult>> all = new ArrayList<>();
            for (int i = 0; i < runs; i++) all.add(analyser.analyseAsync("text " + i));
            int peak = before;
            while (all.stream().anyMatch(f -> !f.isDone())) {
                peak = Math.max(peak, threads.getThreadCount());
                Thread.sleep(5);
            }
            for (int i = 0; i < runs; i++) {
                assertEquals(List.of("text " + i, "gathered"), all.get(i).get().lines(), "run " + i);
            }
            boolean oneWaiter = Thread.getAllStackTraces().keySet().stream()
                    .anyMatch(t -> t.getName().equals("quendrix-waiter"));
            // Every system that the suites run on has the one waiter (pid
            // descriptors, or the keeper), unless the suite asks for a thread per run.
            assertEquals(!Boolean.getBoolean("quendrix.threadPerRun"), oneWaiter, "the one waiter runs");
            if (oneWaiter) assertTrue(peak - before < runs / 2, "threads added: " + (peak - before));
            assertEquals(List.of("g"), names(folder));
        }
    }

    @Test
    void anAsynchronousRunGivesItsResultItsFailureAndStopsWhenCancelled() throws Exception {
        try (Analyser echo = analyser("echo"); Analyser silent = analyser("fail no-lexicon")) {
            assertEquals(List.of("a", "b"), echo.analyseAsync("a\nb").get(60, TimeUnit.SECONDS).lines());
            java.util.concurrent.ExecutionException failed = assertThrows(java.util.concurrent.ExecutionException.class,
                    () -> silent.analyseAsync("x").get(60, TimeUnit.SECONDS));
            assertEquals(Reason.OUTPUT, ((AnalysisException) failed.getCause()).reason());
        }
        // A run asked for by a thread that ends before it goes on to its end.
        try (Analyser late = analyser("late 300")) {
            List<java.util.concurrent.CompletableFuture<AnalysisResult>> asked = new ArrayList<>();
            Thread asker = new Thread(() -> asked.add(late.analyseAsync("x")));
            asker.start();
            asker.join();
            assertEquals(List.of("late"), asked.get(0).get(60, TimeUnit.SECONDS).lines());
        }
        Path pids = elsewhere.resolve("pids");
        try (Analyser analyser = analyser("family " + pids + Suite.AWAY)) {
            java.util.concurrent.CompletableFuture<AnalysisResult> running = analyser.analyseAsync("x");
            while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
            String[] family = Files.readString(pids).trim().split(" ");
            assertTrue(running.cancel(true));
            for (String pid : family) WorkFolderTest.assertEnded(new long[] {Long.parseLong(pid)});
            // The run has let go of the instance once its work files are gone.
            for (int tries = 0; tries < 6000 && !names(folder).isEmpty(); tries++) Thread.sleep(10);
            assertEquals(List.of(), names(folder));
        }
    }

    /**
     * A future is completed once its run has given its turn back, and its
     * dependents run on no thread of the library's: one may run the same
     * instance again, and slow ones hold up no other instance.
     */
    @Test
    void aFuturesDependentsNeitherHoldTheTurnNorTheLibrarysThreads() throws Exception {
        try (Analyser echo = analyser("echo")) {
            AnalysisResult second = echo.analyseAsync("first").thenApply(first -> {
                try {
                    return echo.analyse("second of " + first.lines().get(0));
                } catch (AnalysisException e) {
                    throw new java.util.concurrent.CompletionException(e);
                }
            }).get(60, TimeUnit.SECONDS);
            assertEquals(List.of("second of first"), second.lines());
            // More dependents that block at once than the library has threads of its own.
            java.util.concurrent.CountDownLatch otherCame = new java.util.concurrent.CountDownLatch(1);
            java.util.concurrent.CountDownLatch blocked = new java.util.concurrent.CountDownLatch(32);
            List<java.util.concurrent.CompletableFuture<Boolean>> slow = new ArrayList<>();
            Thread test = Thread.currentThread();
            for (int i = 0; i < 32; i++) {
                slow.add(echo.analyseAsync("slow " + i).thenApply(result -> {
                    blocked.countDown();
                    // A run that ended before its dependent was added has it
                    // run here, on the test's own thread, which goes on.
                    if (Thread.currentThread() == test) return true;
                    try {
                        return otherCame.await(60, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return false;
                    }
                }));
            }
            assertTrue(blocked.await(60, TimeUnit.SECONDS), "every dependent runs while the others block");
            Path otherFolder = Files.createDirectory(root.resolve("other"));
            try (Analyser other = Analyser.builder().folder(otherFolder).commandLine(Suite.FIXTURE + " echo" + WORK_FILES)
                    .build()) {
                assertEquals(List.of("other"), other.analyseAsync("other").get(60, TimeUnit.SECONDS).lines());
            } finally {
                otherCame.countDown();
            }
            for (java.util.concurrent.CompletableFuture<Boolean> one : slow) one.get(60, TimeUnit.SECONDS);
        }
    }

    /** The ways of completing a future from outside. */
    static Stream<Arguments> outsideCompletions() {
        java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>> complete = f -> f.complete(null);
        return Stream.of(
                Arguments.of("complete", complete),
                Arguments.of("completeExceptionally",
                        (java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>>)
                                f -> f.completeExceptionally(new IllegalStateException("enough"))),
                Arguments.of("orTimeout", (java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>>)
                        f -> f.orTimeout(10, TimeUnit.MILLISECONDS)),
                Arguments.of("completeOnTimeout",
                        (java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>>)
                                f -> f.completeOnTimeout(null, 10, TimeUnit.MILLISECONDS)),
                Arguments.of("cancel(false)", (java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>>)
                        f -> f.cancel(false)),
                Arguments.of("obtrudeValue", (java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>>)
                        f -> f.obtrudeValue(null)));
    }

    /**
     * Whoever completes analyseAsync's future stops its run: the analyser and
     * all it started end, the turn goes to the next run, and a run still
     * waiting for its turn never starts.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("outsideCompletions")
    void aFutureCompletedFromOutsideStopsItsRun(String shows,
            java.util.function.Consumer<java.util.concurrent.CompletableFuture<AnalysisResult>> how) throws Exception {
        Path pids = elsewhere.resolve("pids");
        try (Analyser analyser = analyser("family " + pids + Suite.AWAY)) {
            java.util.concurrent.CompletableFuture<AnalysisResult> running = analyser.analyseAsync("x");
            java.util.concurrent.CompletableFuture<AnalysisResult> waiting = analyser.analyseAsync("y");
            while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
            String[] family = Files.readString(pids).trim().split(" ");
            Files.delete(pids);
            how.accept(waiting);
            how.accept(running);
            for (String pid : family) WorkFolderTest.assertEnded(new long[] {Long.parseLong(pid)});
            Thread.sleep(300);
            assertFalse(Files.exists(pids), shows + ": the run that waited for its turn never started");
            // The turn is free: the next run starts.
            java.util.concurrent.CompletableFuture<AnalysisResult> next = analyser.analyseAsync("z");
            for (int tries = 0; tries < 6000 && !Files.exists(pids); tries++) Thread.sleep(10);
            assertTrue(Files.exists(pids), shows + ": the next run started");
            String[] nextFamily = Files.readString(pids).trim().split(" ");
            next.cancel(true);
            for (String pid : nextFamily) {
                if (!pid.isEmpty()) WorkFolderTest.assertEnded(new long[] {Long.parseLong(pid)});
            }
        }
    }

    @Test
    void closeFromTheConsumerEndsTheRunAndFreesTheInstance() throws IOException {
        Analyser analyser = analyser("echo");
        AnalysisException closed = assertThrows(AnalysisException.class,
                () -> analyser.analyse("a\nb\nc", line -> analyser.close()));
        assertEquals(Reason.CLOSED, closed.reason());
        assertEquals(List.of(), names(folder));
    }

    @Test
    void closeWhileAConsumerSleepsReturnsAtOnceAndTheStateGoesAsTheRunLetsGo() throws Exception {
        Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build();
        Path privateFolder = analyser.folder();
        java.util.concurrent.CountDownLatch inConsumer = new java.util.concurrent.CountDownLatch(1);
        java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        ExecutorService runner = Executors.newSingleThreadExecutor();
        try {
            Future<AnalysisException> run = runner.submit(() -> assertThrows(AnalysisException.class,
                    () -> analyser.analyse("a\nb", line -> {
                        inConsumer.countDown();
                        try {
                            release.await();
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                    })));
            inConsumer.await();
            analyser.close();  // with the consumer still held
            assertEquals(1, release.getCount(), "close() returned while the consumer was held");
            assertTrue(Files.exists(privateFolder), "the run still holds its folder");
            release.countDown();
            assertEquals(Reason.CLOSED, run.get().reason());
            assertFalse(Files.exists(privateFolder), "freed as the run let go");
        } finally {
            release.countDown();
            runner.shutdown();
        }
    }

    @Test
    void analyseFromItsOwnConsumerIsRefusedAndTheOuterRunStaysWhole() throws IOException {
        try (Analyser analyser = analyser("emit 61.0A*20000")) {
            List<String> refusals = new ArrayList<>();
            List<String> lines = new ArrayList<>();
            analyser.analyse("outer", line -> {
                lines.add(line);
                if (lines.size() == 1) {
                    refusals.add(assertThrows(IllegalStateException.class, () -> analyser.analyse("inner")).getMessage());
                }
            });
            assertEquals(20000, lines.size());
            assertEquals(1, refusals.size());
            assertTrue(refusals.get(0).contains("consumer"), refusals.get(0));
            assertEquals(List.of(), names(folder));
        }
    }

    @Test
    void oneInstanceSharedByEightThreadsGivesEachTextItsOwnLines() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try (Analyser analyser = analyser("echo")) {
            List<Callable<Void>> tasks = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                int thread = t;
                tasks.add(() -> {
                    for (int i = 0; i < 25; i++) {
                        String text = "thread " + thread + " text " + i;
                        assertEquals(List.of(text, text), analyser.analyse(text + "\n" + text).lines());
                    }
                    return null;
                });
            }
            for (Future<Void> done : pool.invokeAll(tasks)) done.get();
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void eightInstancesOnEightThreadsNeverFindTheirOwnFolderBusy() throws Exception {
        // Another thread's start holds a copy of every descriptor, a guard
        // just let go among them, until its exec: the next run must not take
        // that for another process.
        ExecutorService pool = Executors.newFixedThreadPool(8);
        List<Analyser> analysers = new ArrayList<>();
        try {
            List<Callable<Void>> tasks = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                Path own = Files.createDirectory(folder.resolve("thread-" + t));
                Analyser analyser = Analyser.builder().folder(own).commandLine(Suite.FIXTURE + " copy" + WORK_FILES).build();
                analysers.add(analyser);
                tasks.add(() -> {
                    for (int i = 0; i < 150; i++) assertEquals(3, analyser.analyse("x").lines().size());
                    return null;
                });
            }
            for (Future<Void> done : pool.invokeAll(tasks)) done.get();
        } finally {
            pool.shutdownNow();
            for (Analyser analyser : analysers) analyser.close();
        }
    }

    @Test
    void instancesMadeAndClosedLeaveNoDescriptorAndNoFolder() throws IOException {
        // Private folders go under java.io.tmpdir: here one of this test's own.
        Path tmp = Files.createDirectory(root.resolve("tmp"));
        String previous = System.getProperty("java.io.tmpdir");
        System.setProperty("java.io.tmpdir", tmp.toString());
        try {
            long descriptorsBefore = descriptors();
            for (int i = 0; i < 2000; i++) {
                try (Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build()) {
                    assertEquals(tmp, analyser.folder().getParent());
                    if (i % 500 == 0) assertEquals(List.of("x"), analyser.analyse("x").lines());
                }
            }
            assertEquals(List.of(), names(tmp));
            assertTrue(descriptors() <= descriptorsBefore + 2, descriptorsBefore + " descriptors, then " + descriptors());
        } finally {
            System.setProperty("java.io.tmpdir", previous);
        }
    }

    @Test
    void anInstanceNeverClosedIsFreedWithItsFolder() throws Exception {
        Path made = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + WORK_FILES).build().folder();
        for (int i = 0; i < 200 && Files.exists(made); i++) {
            System.gc();
            Thread.sleep(20);
        }
        assertFalse(Files.exists(made), "the cleaner removes the private folder");
    }

    static long descriptors() throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.count();
        }
    }
}
