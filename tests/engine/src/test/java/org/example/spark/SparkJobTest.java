package org.example.spark;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.apache.spark.SparkConf;
import org.apache.spark.TaskContext;
import org.apache.spark.api.java.JavaRDD;
import org.apache.spark.api.java.JavaSparkContext;
import org.apache.spark.util.TaskCompletionListener;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.quendrix.Analyser;
import org.quendrix.AnalysisResult;

/**
 * Spark in local mode, four task threads in the test's JVM. Each partition
 * analyses its texts with an Analyser of its own (a private folder under
 * java.io.tmpdir), built when the partition starts and closed when its task
 * completes, whether the task succeeded, failed or was killed.
 */
class SparkJobTest {
    private static JavaSparkContext spark;

    @BeforeAll
    static void start() {
        SparkConf conf = new SparkConf()
                .setMaster("local[4]")
                .setAppName("quendrix-engine-test")
                .set("spark.ui.enabled", "false")
                .set("spark.driver.host", "127.0.0.1")
                .set("spark.driver.bindAddress", "127.0.0.1");
        spark = new JavaSparkContext(conf);
    }

    @AfterAll
    static void stop() {
        if (spark != null) spark.stop();
    }

    /** The partition's texts through one Analyser, closed when the task completes. */
    static Iterator<AnalysisResult> analyseAll(Iterator<String> texts, String commandLine) throws IOException {
        Analyser.Builder builder = Analyser.builder().charset(StandardCharsets.UTF_8);
        if (commandLine != null) builder.commandLine(commandLine);
        Analyser analyser = builder.build();
        TaskContext.get().addTaskCompletionListener((TaskCompletionListener) context -> analyser.close());
        return new Iterator<>() {
            @Override
            public boolean hasNext() {
                return texts.hasNext();
            }

            @Override
            public AnalysisResult next() {
                try {
                    return analyser.analyse(texts.next());
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            }
        };
    }

    /** What zurevoro gives for a text: each blank-separated word with its UTF-8 byte offset. */
    static List<String> wordsOf(String text) {
        List<String> lines = new ArrayList<>();
        int offset = 0;
        for (String word : text.split(" ", -1)) {
            if (!word.isEmpty()) lines.add(offset + "\t" + word);
            offset += word.getBytes(StandardCharsets.UTF_8).length + 1;
        }
        return lines;
    }

    static String textOf(int i) {
        return "Text " + i + " Москва Zürich 東京 " + Integer.toHexString(i * 7919) + " ñ" + (i % 13);
    }

    static List<Path> privateFolders() throws IOException {
        try (Stream<Path> entries = Files.list(Paths.get(System.getProperty("java.io.tmpdir")))) {
            return entries.filter(p -> p.getFileName().toString().startsWith("quendrix-")).collect(Collectors.toList());
        }
    }

    @Test
    void tenThousandTextsInEightPartitionsThenASecondJob() throws IOException {
        List<String> texts = IntStream.range(0, 10_000).mapToObj(SparkJobTest::textOf).collect(Collectors.toList());
        JavaRDD<String> rdd = spark.parallelize(texts, 8);
        List<List<String>> results = rdd.mapPartitions(part -> analyseAll(part, null))
                .map(AnalysisResult::lines).collect();
        assertEquals(texts.size(), results.size());
        for (int i = 0; i < texts.size(); i++) {
            assertEquals(wordsOf(texts.get(i)), results.get(i), "text " + i);
        }

        // The same context, another job: the words counted per partition.
        long words = rdd.mapPartitions(part -> analyseAll(part, null))
                .map(result -> (long) result.lines().size()).reduce(Long::sum);
        assertEquals(texts.stream().mapToLong(t -> wordsOf(t).size()).sum(), words);
        assertEquals(List.of(), privateFolders());
    }

    /**
     * A job whose analysers hang (each with a child of its own, both
     * ignoring SIGTERM) is cancelled with its group: its tasks' threads are
     * interrupted, and then no analyser and no private folder is left. The
     * waits are bounds against a hang on a loaded machine, not speed goals.
     */
    @Test
    void aCancelledJobGroupLeavesNoAnalyserAndNoFolder() throws Exception {
        Path pids = Files.createTempDirectory(Paths.get(System.getProperty("java.io.tmpdir")), "pids");
        String hang = System.getProperty("analyser.hang");
        assertTrue(hang != null && !hang.isEmpty(), "analyser.hang names the fixture analyser");
        String pidFolder = pids.toString();
        // A job group belongs to the thread that submits the job.
        CompletableFuture<Long> job = new CompletableFuture<>();
        Thread submitter = new Thread(() -> {
            spark.setJobGroup("hanging", "analysers that never end", true);
            try {
                job.complete(hangingJob(hang, pidFolder));
            } catch (Throwable e) {
                job.completeExceptionally(e);
            }
        });
        submitter.start();

        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
        while (countFiles(pids) < 4) {
            if (job.isDone() || System.nanoTime() > deadline) fail("the four analysers did not start: " + job);
            Thread.sleep(10);
        }
        List<Long> started = new ArrayList<>();
        try (Stream<Path> files = Files.list(pids)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                for (String pid : Files.readString(file).trim().split(" ")) started.add(Long.parseLong(pid));
            }
        }
        assertEquals(8, started.size(), "four analysers and their children");

        long cancelled = System.nanoTime();
        spark.cancelJobGroup("hanging");
        try {
            job.get(120, TimeUnit.SECONDS);
            fail("the cancelled job succeeded");
        } catch (ExecutionException expected) {
            // the job's failure: cancelled as part of its group
        }
        List<Long> alive;
        List<Path> folders;
        do {
            alive = started.stream().filter(SparkJobTest::isAlive).collect(Collectors.toList());
            folders = privateFolders();
            if (alive.isEmpty() && folders.isEmpty()) break;
            Thread.sleep(10);
        } while (System.nanoTime() - cancelled < TimeUnit.SECONDS.toNanos(60));
        assertEquals(List.of(), alive, "analysers left running");
        assertEquals(List.of(), folders, "private folders left");
    }

    static long hangingJob(String hang, String pidFolder) {
        return spark.parallelize(IntStream.range(0, 8).boxed().collect(Collectors.toList()), 8)
                .mapPartitions(part -> {
                    String commandLine = hang + " family " + pidFolder + "/p" + TaskContext.getPartitionId()
                            + " -i in.txt -o out.txt -e err.txt";
                    return analyseAll(Stream.of("a text").iterator(), commandLine);
                })
                .count();
    }

    static long countFiles(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.filter(f -> {
                try {
                    return Files.readString(f).trim().split(" ").length == 2;
                } catch (IOException e) {
                    return false;
                }
            }).count();
        }
    }

    /** A process that is gone or a zombie has ended. */
    static boolean isAlive(long pid) {
        try {
            String stat = Files.readString(Paths.get("/proc/" + pid + "/stat"));
            return stat.charAt(stat.lastIndexOf(')') + 2) != 'Z';
        } catch (IOException gone) {
            return false;
        }
    }
}
