import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Several Java threads calling the library at once, as one table of calling
 * patterns. Each is bounded in count and time, and each asserts that every
 * call returns, that every line handed out is a whole line of some output,
 * that no run fails, and that no descriptor or work file is left behind once
 * all threads have ended.
 */
@Timeout(300) // a guard against a hang, not a speed goal
class ThreadsTest {
    static final String[] WORK_FILES = {"in.txt", "out.txt", "err.txt"};

    @TempDir Path work;
    long descriptorsBefore;

    /**
     * What the threads of one pattern share: the lines every output is made
     * of, and what went wrong. Each pattern's texts have words of their own,
     * so that a line of an earlier pattern's output fails the check.
     */
    static final class Shared {
        final String words;
        final Set<String> wholeLines = Collections.synchronizedSet(new HashSet<>());
        final ConcurrentLinkedQueue<String> problems = new ConcurrentLinkedQueue<>();
        final AtomicInteger runs = new AtomicInteger();
        final AtomicInteger lines = new AtomicInteger();

        Shared(String words) {
            this.words = words;
        }

        /** Text number n: its lines are known before the library sees it. */
        String text(int n, int lineCount) {
            StringBuilder text = new StringBuilder();
            for (int k = 0; k < lineCount; k++) {
                String line = words + " text " + n + " line " + k + " " + "w".repeat(k % 40) + "\n";
                wholeLines.add(line);
                text.append(line);
            }
            return text.toString();
        }

        void run(String text) {
            runs.incrementAndGet();
            int result = Quendrix.makeAnalysis(text);
            if (result != 1) problems.add("makeAnalysis gave " + result);
        }

        /** One request; false at null. */
        boolean next() {
            String line = Quendrix.getAnalysisResult();
            if (line == null) return false;
            lines.incrementAndGet();
            if (!wholeLines.contains(line)) problems.add("torn or foreign line: " + line);
            return true;
        }

        void drain() {
            while (next()) {
                // every line is checked in next()
            }
        }
    }

    interface Pattern {
        void run(Shared shared, ExecutorService threads) throws Exception;
    }

    @BeforeEach
    void configure() throws IOException {
        Files.writeString(Suite.CWD.resolve("trelk.ini"), Suite.FIXTURE + " echo -i " + work.resolve("in.txt")
                + " -o " + work.resolve("out.txt") + " -e " + work.resolve("err.txt") + "\n");
        assertEquals(0, Quendrix.initAnalysis());
        descriptorsBefore = ProcessProbe.openDescriptorsUnder(Suite.CWD, work);
    }

    @AfterEach
    void removeConfiguration() throws IOException {
        Files.deleteIfExists(Suite.CWD.resolve("trelk.ini"));
    }

    /** Starts count copies of body and waits for all of them, each within the time limit. */
    static void together(ExecutorService threads, int count, Runnable body) throws Exception {
        List<Future<?>> started = new ArrayList<>();
        for (int i = 0; i < count; i++) started.add(threads.submit(body));
        for (Future<?> future : started) future.get(120, TimeUnit.SECONDS);
    }

    static void readersRacingAWriter(Shared shared, ExecutorService threads) throws Exception {
        AtomicBoolean writing = new AtomicBoolean(true);
        Future<?> writer = threads.submit(() -> {
            for (int n = 0; n < 150; n++) shared.run(shared.text(n, 1 + n % 30));
            writing.set(false);
        });
        together(threads, 3, () -> {
            while (writing.get()) shared.next();
        });
        writer.get(120, TimeUnit.SECONDS);
        shared.drain();
        assertEquals(150, shared.runs.get());
    }

    static void twoDrainersOfOneOutput(Shared shared, ExecutorService threads) throws Exception {
        for (int round = 0; round < 10; round++) {
            String text = shared.text(round, 3000);
            shared.run(text);
            ConcurrentLinkedQueue<String> seen = new ConcurrentLinkedQueue<>();
            together(threads, 2, () -> {
                List<String> mine = new ArrayList<>();
                for (String line; (line = Quendrix.getAnalysisResult()) != null; ) mine.add(line);
                seen.addAll(mine);
                // Each drainer sees its share in the output's own order.
                List<String> ordered = new ArrayList<>(mine);
                ordered.sort((a, b) -> Integer.compare(text.indexOf(a), text.indexOf(b)));
                if (!ordered.equals(mine)) shared.problems.add("a drainer's lines came out of order");
            });
            List<String> all = new ArrayList<>(seen);
            shared.lines.addAndGet(all.size());
            Collections.sort(all);
            List<String> expected = new ArrayList<>(List.of(text.split("(?<=\n)")));
            Collections.sort(expected);
            // Every line exactly once between the two of them.
            assertEquals(expected, all, "round " + round);
        }
    }

    static void wholeCyclesOnFourThreads(Shared shared, ExecutorService threads) throws Exception {
        AtomicInteger next = new AtomicInteger();
        together(threads, 4, () -> {
            for (int i = 0; i < 40; i++) {
                shared.run(shared.text(next.getAndIncrement(), 1 + i % 20));
                shared.drain();
            }
        });
        assertEquals(160, shared.runs.get());
    }

    static void initAnalysisRacingRuns(Shared shared, ExecutorService threads) throws Exception {
        AtomicBoolean running = new AtomicBoolean(true);
        List<Future<?>> setUps = new ArrayList<>();
        for (int i = 0; i < 2; i++) {
            setUps.add(threads.submit(() -> {
                while (running.get()) Quendrix.initAnalysis();
            }));
        }
        AtomicInteger next = new AtomicInteger();
        together(threads, 2, () -> {
            for (int i = 0; i < 60; i++) {
                shared.run(shared.text(next.getAndIncrement(), 3));
                shared.drain();
            }
        });
        running.set(false);
        for (Future<?> setUp : setUps) setUp.get(120, TimeUnit.SECONDS);
        assertEquals(120, shared.runs.get());
    }

    static Stream<Arguments> patterns() {
        return Stream.of(
                Arguments.of("readers racing a writer", (Pattern) ThreadsTest::readersRacingAWriter),
                Arguments.of("two drainers of one output", (Pattern) ThreadsTest::twoDrainersOfOneOutput),
                Arguments.of("whole cycles on four threads", (Pattern) ThreadsTest::wholeCyclesOnFourThreads),
                Arguments.of("initAnalysis racing runs", (Pattern) ThreadsTest::initAnalysisRacingRuns));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("patterns")
    void callsAreServedOneAtATime(String shows, Pattern pattern) throws Exception {
        Shared shared = new Shared(shows);
        ExecutorService threads = Executors.newCachedThreadPool();
        try {
            pattern.run(shared, threads);
        } finally {
            threads.shutdown();
            assertTrue(threads.awaitTermination(120, TimeUnit.SECONDS), "every call returned");
        }
        List<String> problems = new ArrayList<>(shared.problems);
        assertEquals(0, problems.size(), () -> problems.size() + " problems, the first: "
                + problems.subList(0, Math.min(5, problems.size())));
        assertTrue(shared.lines.get() > 0, "lines were handed out");
        assertEquals(descriptorsBefore, ProcessProbe.openDescriptorsUnder(Suite.CWD, work));
        for (String name : WORK_FILES) assertFalse(Files.exists(work.resolve(name)), name + " left behind");
    }
}
