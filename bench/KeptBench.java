import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;
import org.quendrix.Kept;

/**
 * Kept analysers, for bench/run: MeCab on one-line texts, interleaved in
 * rounds, each contender's median of 5 rounds after 2 of warm-up (µs per
 * text): a hand-written ProcessBuilder loop over one MeCab process (a
 * BufferedWriter, a BufferedReader, one text at a time), kept with
 * concurrency(1) and inFlight(1) synchronously, kept analyseAsync with
 * inFlight(64) on concurrency(1), (2) and (4), and "mecab < file > /dev/null"
 * by itself; a process per text (STANDARD_STREAMS) on a tenth of the texts.
 * One RESULT line.
 *   KeptBench TEXTS
 */
final class KeptBench {
    private KeptBench() {}

    static List<String> texts;

    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        texts = new ArrayList<>();
        for (int i = 0; i < count; i++) texts.add("東京都に住んでいる" + i + "人です");
        String[] names = {"loop", "kept_sync", "kept_async64_c1", "kept_async64_c2", "kept_async64_c4", "file",
            "per_text"};
        double[][] rounds = new double[names.length][5];
        for (int round = -2; round < 5; round++) {
            double[] figures = {loop(), keptSync(), keptAsync(1), keptAsync(2), keptAsync(4), file(), perText()};
            if (round < 0) continue;
            for (int i = 0; i < names.length; i++) rounds[i][round] = figures[i];
        }
        StringBuilder line = new StringBuilder("RESULT kept texts=" + count);
        double[] medians = new double[names.length];
        for (int i = 0; i < names.length; i++) {
            Arrays.sort(rounds[i]);
            medians[i] = rounds[i][2];
            line.append(String.format(Locale.ROOT, " %s_us=%.2f", names[i], medians[i]));
        }
        line.append(String.format(Locale.ROOT, " sync_vs_loop=%.2f async64_vs_file=%.2f per_text_vs_sync=%.0f",
                medians[0] / medians[1], medians[5] / medians[2], medians[6] / medians[1]));
        System.out.println(line);
    }

    static double perText(long start, int texts) {
        return (System.nanoTime() - start) / 1e3 / texts;
    }

    static double loop() throws Exception {
        long start = System.nanoTime();
        Process mecab = new ProcessBuilder("mecab").start();
        BufferedWriter in = new BufferedWriter(new OutputStreamWriter(mecab.getOutputStream(), StandardCharsets.UTF_8));
        BufferedReader out = new BufferedReader(new InputStreamReader(mecab.getInputStream(), StandardCharsets.UTF_8));
        List<String> answer = new ArrayList<>();
        for (String text : texts) {
            in.write(text);
            in.write('\n');
            in.flush();
            answer.clear();
            for (String read; (read = out.readLine()) != null; ) {
                answer.add(read);
                if (read.equals("EOS")) break;
            }
        }
        in.close();
        mecab.waitFor();
        return perText(start, texts.size());
    }

    static Analyser.Builder kept(Kept kept) {
        return Analyser.builder().commandLine(List.of("mecab")).charset(StandardCharsets.UTF_8).kept(kept);
    }

    static double keptSync() throws Exception {
        long start = System.nanoTime();
        try (Analyser mecab = kept(Kept.lineEnd("EOS")).build()) {
            for (String text : texts) mecab.analyse(text);
        }
        return perText(start, texts.size());
    }

    static double keptAsync(int concurrency) throws Exception {
        long start = System.nanoTime();
        try (Analyser mecab = kept(Kept.lineEnd("EOS").inFlight(64)).concurrency(concurrency).build()) {
            List<CompletableFuture<AnalysisResult>> answers = new ArrayList<>(texts.size());
            for (String text : texts) answers.add(mecab.analyseAsync(text));
            for (CompletableFuture<AnalysisResult> answer : answers) answer.get();
        }
        return perText(start, texts.size());
    }

    static double file() throws Exception {
        Path input = Files.createTempFile("kept-bench", ".txt");
        try {
            Files.write(input, texts, StandardCharsets.UTF_8);
            long start = System.nanoTime();
            Process mecab = new ProcessBuilder("mecab").redirectInput(input.toFile())
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            mecab.waitFor();
            return perText(start, texts.size());
        } finally {
            Files.delete(input);
        }
    }

    static double perText() throws Exception {
        int some = Math.max(1, texts.size() / 10);
        long start = System.nanoTime();
        try (Analyser mecab = Analyser.builder().commandLine(List.of("mecab")).charset(StandardCharsets.UTF_8)
                .framed(false).exchange(Analyser.Exchange.STANDARD_STREAMS).build()) {
            for (String text : texts.subList(0, some)) mecab.analyse(text);
        }
        return perText(start, some);
    }
}
