import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisException.Reason;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;

/**
 * An instance's turns: synchronous and asynchronous runs take them in the
 * order asked for, and a console consumer that runs its own instance again
 * is refused instead of waiting for a turn that its own run holds.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class TurnsTest {
    /**
     * An analyser that appends its text (without the line ends at its end)
     * and one line end to the file $2 in one write, so that a reader never
     * finds half of it, and writes them to its standard output, waits until
     * the file $3 is there, and copies its input to its output.
     */
    static final String HOLD = "cat \"$0\"; echo; printf '%s\\n' \"$(cat \"$0\")\" >> \"$2\";"
            + " while [ ! -e \"$3\" ]; do sleep 0.01; done; cp \"$0\" \"$1\"";

    @TempDir Path root;
    /** Where the held analysers write the order of their runs. */
    Path log;

    @BeforeEach
    void nameTheLog() {
        log = root.resolve("log");
    }

    /**
     * An instance of the held analyser that goes on once go is there, in a
     * work folder named after go (instances in one folder would take turns
     * at its lock); the bound ends a run that a fault leaves waiting.
     */
    Analyser.Builder held(Path go) throws IOException {
        Path folder = Files.createDirectories(root.resolve("work-" + go.getFileName()));
        return Analyser.builder().folder(folder).framed(false).timeLimit(Duration.ofSeconds(100))
                .commandLine(List.of("/bin/sh", "-c", HOLD, "{input}", "{output}", log.toString(), go.toString()));
    }

    /** The texts of the runs in the order in which their analysers ran, once the log holds count of them. */
    List<String> ran(int count) throws Exception {
        List<String> lines = Files.exists(log) ? Files.readAllLines(log) : List.of();
        while (lines.size() < count) {
            Thread.sleep(5);
            lines = Files.exists(log) ? Files.readAllLines(log) : List.of();
        }
        return lines;
    }

    /** Waits until thread parks (a thread that waits for its turn); the bound only ends a test that fails. */
    static void awaitParked(Thread thread) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (thread.getState() != Thread.State.WAITING && System.nanoTime() < deadline) Thread.sleep(1);
        assertEquals(Thread.State.WAITING, thread.getState(), "the run waits for its turn");
    }

    /**
     * With one turn, held by a first asynchronous run: a synchronous run
     * asks, then four asynchronous ones. Each takes its turn in the order
     * asked for; none overtakes the synchronous one that waits.
     */
    @Test
    void synchronousAndAsynchronousRunsTakeTheirTurnsInTheOrderAsked() throws Exception {
        Path go = root.resolve("go");
        try (Analyser analyser = held(go).build()) {
            List<CompletableFuture<AnalysisResult>> runs = new ArrayList<>();
            runs.add(analyser.analyseAsync("A1"));
            assertEquals(List.of("A1"), ran(1));
            CompletableFuture<AnalysisResult> synchronous = new CompletableFuture<>();
            Thread caller = new Thread(() -> {
                try {
                    synchronous.complete(analyser.analyse("S"));
                } catch (Throwable e) {
                    synchronous.completeExceptionally(e);
                }
            });
            caller.start();
            awaitParked(caller);
            for (int i = 2; i <= 5; i++) runs.add(analyser.analyseAsync("A" + i));
            Files.createFile(go);
            assertEquals(List.of("S"), synchronous.get(60, TimeUnit.SECONDS).lines());
            for (int i = 0; i < runs.size(); i++) {
                assertEquals(List.of("A" + (i + 1)), runs.get(i).get(60, TimeUnit.SECONDS).lines());
            }
            assertEquals(List.of("A1", "S", "A2", "A3", "A4", "A5"), ran(6));
            caller.join();
        }
    }

    /**
     * Synchronous runs that wait behind asynchronous ones that asked
     * first: the asynchronous ones go first, one synchronous caller after
     * the other as each asked.
     */
    @Test
    void waitingSynchronousRunsGoInTheirOrderBetweenAsynchronousOnes() throws Exception {
        Path go = root.resolve("go");
        try (Analyser analyser = held(go).build()) {
            List<CompletableFuture<AnalysisResult>> runs = new ArrayList<>();
            runs.add(analyser.analyseAsync("A1"));
            assertEquals(List.of("A1"), ran(1));
            runs.add(analyser.analyseAsync("A2"));
            List<Thread> callers = new ArrayList<>();
            List<CompletableFuture<AnalysisResult>> synchronous = new ArrayList<>();
            for (String text : List.of("S1", "S2")) {
                CompletableFuture<AnalysisResult> result = new CompletableFuture<>();
                Thread caller = new Thread(() -> {
                    try {
                        result.complete(analyser.analyse(text));
                    } catch (Throwable e) {
                        result.completeExceptionally(e);
                    }
                });
                caller.start();
                awaitParked(caller);
                callers.add(caller);
                synchronous.add(result);
            }
            runs.add(analyser.analyseAsync("A3"));
            Files.createFile(go);
            assertEquals(List.of("S1"), synchronous.get(0).get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("S2"), synchronous.get(1).get(60, TimeUnit.SECONDS).lines());
            for (CompletableFuture<AnalysisResult> run : runs) assertNotNull(run.get(60, TimeUnit.SECONDS));
            assertEquals(List.of("A1", "A2", "S1", "S2", "A3"), ran(5));
            for (Thread caller : callers) caller.join();
        }
    }

    /**
     * A caller interrupted while it waits for its turn fails with
     * INTERRUPTED, its interrupt status set, and gives up its place; an
     * asynchronous run cancelled while it waits never starts. The runs
     * behind them take their turns in their order.
     */
    @Test
    void aRunThatStopsWaitingForItsTurnGivesUpItsPlace() throws Exception {
        Path go = root.resolve("go");
        try (Analyser analyser = held(go).build()) {
            CompletableFuture<AnalysisResult> first = analyser.analyseAsync("A1");
            assertEquals(List.of("A1"), ran(1));
            CompletableFuture<AnalysisException> interrupted = new CompletableFuture<>();
            CompletableFuture<Boolean> statusKept = new CompletableFuture<>();
            Thread waiter = new Thread(() -> {
                try {
                    analyser.analyse("S1");
                    interrupted.complete(null);
                } catch (AnalysisException e) {
                    interrupted.complete(e);
                }
                statusKept.complete(Thread.currentThread().isInterrupted());
            });
            waiter.start();
            awaitParked(waiter);
            CompletableFuture<AnalysisResult> cancelled = analyser.analyseAsync("A2");
            CompletableFuture<AnalysisResult> synchronous = new CompletableFuture<>();
            Thread caller = new Thread(() -> {
                try {
                    synchronous.complete(analyser.analyse("S2"));
                } catch (Throwable e) {
                    synchronous.completeExceptionally(e);
                }
            });
            caller.start();
            awaitParked(caller);
            CompletableFuture<AnalysisResult> last = analyser.analyseAsync("A3");
            waiter.interrupt();
            AnalysisException failure = interrupted.get(60, TimeUnit.SECONDS);
            assertEquals(Reason.INTERRUPTED, failure == null ? null : failure.reason(), String.valueOf(failure));
            assertTrue(failure.getMessage().contains("turn"), failure.getMessage());
            assertTrue(statusKept.get(), "the interrupt status stays set");
            assertTrue(cancelled.cancel(false));
            Files.createFile(go);
            assertEquals(List.of("A1"), first.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("S2"), synchronous.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("A3"), last.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("A1", "S2", "A3"), ran(3));
            caller.join();
        }
    }

    /**
     * An asynchronous run cancelled while it waits lets go at once of all
     * that it holds, its text and its future, not only once a turn comes:
     * while the one turn is held (by an analyser that may run for as long
     * as its limit), what a caller gave up is not kept for it. The run
     * behind it takes the turn once it is given back; the cancelled one
     * never starts.
     */
    @Test
    void aCancelledWaitingRunKeepsNothingWhileTheTurnIsHeld() throws Exception {
        Path go = root.resolve("go");
        try (Analyser analyser = held(go).build()) {
            CompletableFuture<AnalysisResult> first = analyser.analyseAsync("A1");
            assertEquals(List.of("A1"), ran(1));
            ReferenceQueue<Object> gone = new ReferenceQueue<>();
            WeakReference<?> cancelled = cancelledWhileWaiting(analyser, gone);
            // Collections until it is gone; the bound only ends a test that fails.
            boolean collected = false;
            for (int tries = 0; tries < 600 && !collected; tries++) {
                System.gc();
                collected = gone.remove(100) != null;
            }
            assertTrue(collected, "the cancelled run's future is still held");
            assertTrue(cancelled.get() == null);
            CompletableFuture<AnalysisResult> next = analyser.analyseAsync("A3");
            Files.createFile(go);
            assertEquals(List.of("A1"), first.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("A3"), next.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("A1", "A3"), ran(2));
        }
    }

    /** Asks for a run that waits for its turn, cancels it, and keeps only a weak reference to its future. */
    private static WeakReference<?> cancelledWhileWaiting(Analyser analyser, ReferenceQueue<Object> gone) {
        CompletableFuture<AnalysisResult> waiting = analyser.analyseAsync(new String("A2".toCharArray()));
        assertTrue(waiting.cancel(false));
        return new WeakReference<>(waiting, gone);
    }

    /** How a console consumer runs its own instance again. */
    enum Reentry {
        ANALYSE {
            @Override
            void run(Analyser analyser) throws Exception {
                analyser.analyse("inner");
            }
        },
        ASYNC_JOIN {
            @Override
            void run(Analyser analyser) {
                analyser.analyseAsync("inner").join();
            }
        };

        abstract void run(Analyser analyser) throws Exception;
    }

    /**
     * A consumer of the standard output, called while the run goes on
     * (its analyser waits until the consumer has been called), runs its
     * own instance: refused at once, where it would wait for the turn that
     * its own run holds. The run ends as ever, and so does the next.
     */
    @ParameterizedTest(name = "{0}")
    @EnumSource(Reentry.class)
    void aConsoleConsumerThatRunsItsOwnInstanceIsRefused(Reentry how) throws Exception {
        Path go = root.resolve("go");
        CompletableFuture<Throwable> refused = new CompletableFuture<>();
        Analyser[] self = new Analyser[1];
        Consumer<String> consumer = line -> {
            if (!line.equals("outer")) return;
            try {
                how.run(self[0]);
                refused.complete(null);
            } catch (Throwable e) {
                refused.complete(e);
            }
        };
        try (Analyser analyser = held(go).standardOutput(consumer).build()) {
            self[0] = analyser;
            CompletableFuture<AnalysisResult> outer = analyser.analyseAsync("outer");
            Throwable refusal = refused.get(60, TimeUnit.SECONDS);
            assertTrue(refusal instanceof IllegalStateException, String.valueOf(refusal));
            assertTrue(refusal.getMessage().contains("consumer"), refusal.getMessage());
            Files.createFile(go);
            assertEquals(List.of("outer"), outer.get(60, TimeUnit.SECONDS).lines());
            assertEquals(List.of("next"), analyser.analyse("next").lines());
            assertEquals(List.of("outer", "next"), ran(2), "the refused run never started");
        }
    }

    /**
     * One instance's console consumer that waits (here until the test lets
     * it go) while another instance's run writes to its console: the
     * other's line comes all the same while its analyser still runs, and
     * both runs end once let go.
     */
    @Test
    void aConsumerThatWaitsStallsNoOtherInstancesConsole() throws Exception {
        Path goFirst = root.resolve("go-first");
        Path goSecond = root.resolve("go-second");
        CountDownLatch inFirst = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        CompletableFuture<String> secondLine = new CompletableFuture<>();
        Consumer<String> waits = line -> {
            inFirst.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        };
        try (Analyser first = held(goFirst).standardOutput(waits).build();
                Analyser second = held(goSecond).standardOutput(line -> secondLine.complete(line)).build()) {
            try {
                CompletableFuture<AnalysisResult> one = first.analyseAsync("one");
                assertTrue(inFirst.await(60, TimeUnit.SECONDS), "the first consumer was called");
                CompletableFuture<AnalysisResult> two = second.analyseAsync("two");
                // The second analyser waits for goSecond, which is not there
                // yet: its line came while it ran.
                assertEquals("two", secondLine.get(60, TimeUnit.SECONDS));
                assertTrue(!two.isDone() && !Files.exists(goSecond));
                release.countDown();
                Files.createFile(goFirst);
                Files.createFile(goSecond);
                assertEquals(List.of("one"), one.get(60, TimeUnit.SECONDS).lines());
                assertEquals(List.of("two"), two.get(60, TimeUnit.SECONDS).lines());
            } finally {
                release.countDown();
            }
        }
        assertEquals(List.of("one", "two"), Files.readAllLines(log, StandardCharsets.UTF_8));
    }
}
