import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.quendrix.Analyser;

/**
 * Real analysers from Debian (scripts/install-deps analysers), called as
 * their users call them: each gives through the library what it prints
 * itself on the same text.
 */
class RealAnalysersTest {
    @TempDir Path root;

    static boolean installed(String program) {
        return Arrays.stream(System.getenv().getOrDefault("PATH", "").split(java.io.File.pathSeparator))
                .anyMatch(folder -> Files.isExecutable(Path.of(folder, program)));
    }

    /** What the program prints on its standard output for text on its standard input. */
    static List<String> itself(List<String> command, String text, Charset charset) throws Exception {
        return new String(printed(command, text, charset), charset).lines().collect(java.util.stream.Collectors.toList());
    }

    /** The same as its bytes. */
    static byte[] printed(List<String> command, String text, Charset charset) throws Exception {
        Process process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        try (OutputStream in = process.getOutputStream()) {
            in.write(text.getBytes(charset));
        }
        byte[] out;
        try (InputStream stream = process.getInputStream()) {
            out = stream.readAllBytes();
        }
        assertEquals(0, process.waitFor(), String.join(" ", command));
        return out;
    }

    static final String MECAB_DICTIONARY = "/var/lib/mecab/dic/ipadic-utf8";
    static final String HUNSPELL_DICTIONARY = "/usr/share/hunspell/en_US.dic";
    static final String ASPELL_DICTIONARY = "/usr/lib/aspell/en.multi";

    /**
     * Each program as its users call it, through each exchange: the words,
     * the exchange, the program as called by hand on its standard streams,
     * a text for it, and the data that it needs. A program that writes its
     * result to its standard output takes its files through sh with the
     * work files as the exchange.
     */
    static java.util.stream.Stream<org.junit.jupiter.params.provider.Arguments> analysersThroughEachExchange() {
        String japanese = "吾輩は猫である。\n名前はまだ無い。\n";
        String english = "The quick brwn fox\njumps ovr the lazy dog\n";
        List<String> hunspell = List.of("hunspell", "-d", "en_US", "-a");
        List<String> aspell = List.of("aspell", "-a", "--lang=en");
        List<String> aspellList = List.of("aspell", "list", "--lang=en");
        return java.util.stream.Stream.of(
                row(List.of("mecab", "-o", "{output}", "{input}"), Analyser.Exchange.FILES, List.of("mecab"), japanese,
                        MECAB_DICTIONARY),
                row(List.of("mecab"), Analyser.Exchange.STANDARD_STREAMS, List.of("mecab"), japanese, MECAB_DICTIONARY),
                // A text without a line end of its own, and an empty one.
                row(List.of("mecab"), Analyser.Exchange.STANDARD_STREAMS, List.of("mecab"), "猫", MECAB_DICTIONARY),
                row(hunspell, Analyser.Exchange.STANDARD_STREAMS, hunspell, english, HUNSPELL_DICTIONARY),
                row(List.of("/bin/sh", "-c", "exec hunspell -d en_US -a <\"$0\" >\"$1\"", "{input}", "{output}"),
                        Analyser.Exchange.FILES, hunspell, english, HUNSPELL_DICTIONARY),
                row(aspell, Analyser.Exchange.STANDARD_STREAMS, aspell, english, ASPELL_DICTIONARY),
                row(aspellList, Analyser.Exchange.STANDARD_STREAMS, aspellList, english, ASPELL_DICTIONARY),
                row(aspellList, Analyser.Exchange.STANDARD_STREAMS, aspellList, "", ASPELL_DICTIONARY),
                row(List.of("/bin/sh", "-c", "exec aspell list --lang=en <\"$0\" >\"$1\"", "{input}", "{output}"),
                        Analyser.Exchange.FILES, aspellList, english, ASPELL_DICTIONARY));
    }

    static org.junit.jupiter.params.provider.Arguments row(List<String> words, Analyser.Exchange exchange,
            List<String> byHand, String text, String data) {
        String name = String.join(" ", words) + (text.isEmpty() ? ", no text" : text.endsWith("\n") ? ""
                : ", a text without a line end");
        return org.junit.jupiter.params.provider.Arguments.of(name, exchange, words, byHand, text, data);
    }

    /**
     * With the defaults that fit the exchange, each program gives through
     * the library what it prints by hand for the same text: the same bytes,
     * the same lines, and whether its last line ended.
     */
    @org.junit.jupiter.params.ParameterizedTest(name = "{0} ({1})")
    @org.junit.jupiter.params.provider.MethodSource("analysersThroughEachExchange")
    void throughEachExchangeAnAnalyserGivesWhatItPrintsByHand(String name, Analyser.Exchange exchange,
            List<String> words, List<String> byHand, String text, String data) throws Exception {
        String program = byHand.get(0);
        assumeTrue(installed(program) && Files.exists(Path.of(data)),
                "needs " + program + " and " + data + " (scripts/install-deps analysers)");
        byte[] expected = printed(byHand, text, StandardCharsets.UTF_8);
        try (Analyser analyser = Analyser.builder().folder(root).charset(StandardCharsets.UTF_8).exchange(exchange)
                .commandLine(words).build()) {
            org.quendrix.AnalysisResult result = analyser.analyse(text);
            assertEquals(new String(expected, StandardCharsets.UTF_8), new String(result.bytes(), StandardCharsets.UTF_8));
            org.junit.jupiter.api.Assertions.assertArrayEquals(expected, result.bytes());
            assertEquals(itself(byHand, text, StandardCharsets.UTF_8), result.lines());
            assertEquals(expected.length > 0 && expected[expected.length - 1] == '\n', result.lastLineEnded());
        }
    }

    @Test
    void mecabWithPositionalFilesGivesWhatItPrintsItself() throws Exception {
        assumeTrue(installed("mecab") && Files.isDirectory(Path.of("/var/lib/mecab/dic/ipadic-utf8")),
                "needs mecab and mecab-ipadic-utf8");
        String text = "今日は良い天気です。\n明日は雨でしょう。\n";
        try (Analyser analyser = Analyser.builder().folder(root).charset(StandardCharsets.UTF_8).framed(false)
                .concurrency(2).commandLine(List.of("mecab", "-o", "{output}", "{input}")).build()) {
            List<String> expected = itself(List.of("mecab"), text, StandardCharsets.UTF_8);
            assertEquals(expected, analyser.analyseAsync(text).get().lines());
            assertEquals(expected, analyser.analyse(text).lines());
        }
    }

    static final String LT_PROC_DICTIONARY = "/usr/share/apertium/apertium-eng-spa/eng-spa.automorf.bin";

    /** Each program's command, a text for it, and what it needs installed (a program, then its data). */
    static java.util.stream.Stream<org.junit.jupiter.params.provider.Arguments> standardStreamAnalysers() {
        return java.util.stream.Stream.of(
                org.junit.jupiter.params.provider.Arguments.of(List.of("mecab"), "吾輩は猫である。名前はまだ無い。\n",
                        "/var/lib/mecab/dic/ipadic-utf8"),
                org.junit.jupiter.params.provider.Arguments.of(List.of("hunspell", "-d", "en_US", "-a"),
                        "The quick brwn fox jumps ovr the lazy dog\n", "/usr/share/hunspell/en_US.dic"),
                // Silent on a text between marker lines: it needs the text alone.
                org.junit.jupiter.params.provider.Arguments.of(List.of("lt-proc", LT_PROC_DICTIONARY),
                        "The cats sleep on the mats.\n", LT_PROC_DICTIONARY));
    }

    @org.junit.jupiter.params.ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.MethodSource("standardStreamAnalysers")
    void onTheStandardStreamsAnAnalyserGivesWhatItPrintsItself(List<String> command, String text, String data)
            throws Exception {
        assumeTrue(installed(command.get(0)) && Files.exists(Path.of(data)),
                "needs " + command.get(0) + " and " + data + " (scripts/install-deps analysers)");
        List<String> expected = itself(command, text, StandardCharsets.UTF_8);
        try (Analyser analyser = Analyser.builder().folder(root).charset(StandardCharsets.UTF_8).framed(false)
                .exchange(Analyser.Exchange.STANDARD_STREAMS).concurrency(2).commandLine(command).build()) {
            java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult> first = analyser.analyseAsync(text);
            java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult> second = analyser.analyseAsync(text);
            assertEquals(expected, first.get().lines());
            assertEquals(expected, second.get().lines());
        }
    }
}
