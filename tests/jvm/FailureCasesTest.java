import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Analysers and paths that go wrong, as one table: each row gets the result
 * it is due, and none crashes the JVM, hangs past the analyser's end, or
 * leaves a descriptor open.
 */
@Timeout(120) // a guard against a hang, not a speed goal
class FailureCasesTest {
    static final int FIFTY_MB = 50 << 20;

    @TempDir Path work;

    /** One row: the command line (given the work folder), the text, what is due. */
    static final class Row {
        final Function<Path, String> commandLine;
        final Supplier<String> text;
        final int result;
        final Consumer<List<String>> lines;
        final boolean ignoreSigchld;

        Row(Function<Path, String> commandLine, Supplier<String> text, int result,
                Consumer<List<String>> lines, boolean ignoreSigchld) {
            this.commandLine = commandLine;
            this.text = text;
            this.result = result;
            this.lines = lines;
            this.ignoreSigchld = ignoreSigchld;
        }
    }

    static Consumer<List<String>> none() {
        return lines -> assertEquals(List.of(), lines);
    }

    static String everyCodeUnit() {
        char[] units = new char[0x10000];
        for (int i = 0; i < units.length; i++) units[i] = (char) i;
        return new String(units);
    }

    static String fiftyMegabytes() {
        StringBuilder text = new StringBuilder(FIFTY_MB);
        String line = "x".repeat(99) + "\n";
        while (text.length() + line.length() <= FIFTY_MB) text.append(line);
        return text.toString();
    }

    static Stream<Arguments> rows() {
        return Stream.of(
                Arguments.of("analyser killed by a signal",
                        new Row(w -> Suite.FIXTURE + " kill" + Suite.files(w), () -> "x", 1, none(), false)),
                Arguments.of("analyser exits non-zero",
                        new Row(w -> Suite.FIXTURE + " exit 3" + Suite.files(w), () -> "x", 1, none(), false)),
                Arguments.of("analyser writes no output file",
                        new Row(w -> Suite.FIXTURE + " none" + Suite.files(w), () -> "x", 1, none(), false)),
                Arguments.of("output path names a folder",
                        new Row(w -> Suite.FIXTURE + " none -i " + w.resolve("in.txt") + " -o " + w, () -> "x", 1, none(), false)),
                Arguments.of("input path below a plain file",
                        new Row(w -> Suite.FIXTURE + " none -i " + Suite.CWD.resolve("trelk.ini").resolve("in.txt"), () -> "x", 0, none(), false)),
                Arguments.of("input path names a folder",
                        new Row(w -> Suite.FIXTURE + " none -i " + w, () -> "x", 0, none(), false)),
                Arguments.of("50 MB through and back",
                        new Row(w -> Suite.FIXTURE + " copy" + Suite.files(w), FailureCasesTest::fiftyMegabytes, 1, lines -> {
                            assertEquals(2 + FIFTY_MB / 100 + 1, lines.size());
                            assertEquals("<text>\n", lines.get(0));
                            assertEquals("x".repeat(99) + "\n", lines.get(lines.size() / 2));
                        }, false)),
                Arguments.of("every code unit from 0 to 0xFFFF",
                        new Row(w -> Suite.FIXTURE + " echo" + Suite.files(w), FailureCasesTest::everyCodeUnit, 1, lines -> {
                            StringBuilder expected = new StringBuilder();
                            for (int i = 0; i < 0x10000; i++) expected.append((char) (i & 0xFF));
                            assertEquals(expected.toString(), String.join("", lines));
                            assertTrue(lines.stream().allMatch(l -> l.length() <= 259));
                        }, false)),
                Arguments.of("host that ignores SIGCHLD",
                        new Row(w -> Suite.FIXTURE + " report" + Suite.files(w), () -> "x", 1,
                                lines -> assertTrue(lines.contains("sigchld default\n"), lines.toString()), true)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rows")
    void getsTheResultItIsDue(String shows, Row row) throws IOException {
        Files.writeString(Suite.CWD.resolve("trelk.ini"), row.commandLine.apply(work) + "\n");
        Quendrix.initAnalysis();
        String text = row.text.get();
        long descriptors = ProcessProbe.openDescriptorsUnder(Suite.CWD, work);
        Object previous = row.ignoreSigchld ? Suite.handleSigchld(null) : null;
        try {
            assertEquals(row.result, Quendrix.makeAnalysis(text));
        } finally {
            if (previous != null) Suite.handleSigchld(previous);
        }
        List<String> lines = new ArrayList<>();
        for (String line; (line = Quendrix.getAnalysisResult()) != null; ) lines.add(line);
        row.lines.accept(lines);

        // A plain run closes whatever a failed read left open; then nothing
        // may be left behind.
        Files.writeString(Suite.CWD.resolve("trelk.ini"), Suite.FIXTURE + " none -i " + work.resolve("reset.txt") + "\n");
        Quendrix.initAnalysis();
        assertEquals(1, Quendrix.makeAnalysis(""));
        assertEquals(descriptors, ProcessProbe.openDescriptorsUnder(Suite.CWD, work));
        Files.delete(Suite.CWD.resolve("trelk.ini"));
    }
}
