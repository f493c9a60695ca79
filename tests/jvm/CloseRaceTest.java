import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisException.Reason;
import org.quendrix.Analyser;

/**
 * close() raced, many times over, against everything else that reaches a
 * run's native state from a thread that does not hold the run: the waiter's
 * sweep, the time limit, cancel(true) and interrupts. Meant for the
 * sanitizer build, which runs the JVM suites with the runtime preloaded and
 * reports any use of a freed state; elsewhere it shows that every run ends
 * with a result or one of the reasons such a race may give.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
class CloseRaceTest {
    static final String WORK_FILES = " -i in.txt -o out.txt -e err.txt";
    
    @TempDir Path root;

    @Test
    void closeRacesTheSweepTheLimitCancelAndInterrupts() throws Exception {
        // The sweep looks at the runs in progress every 100 ms: the rounds
        // together span many of its passes.
        int rounds = Suite.EMULATED ? 40 : 150;
        ThreadLocalRandom random = ThreadLocalRandom.current();
        for (int round = 0; round < rounds; round++) {
            Path folder = root.resolve("round-" + round);
            java.nio.file.Files.createDirectory(folder);
            Analyser analyser = Analyser.builder().folder(folder).concurrency(4)
                    .timeLimit(java.time.Duration.ofMillis(1 + random.nextInt(40)))
                    .commandLine(Suite.FIXTURE + " copy-after " + random.nextInt(30) + WORK_FILES).build();
            List<CompletableFuture<?>> runs = new ArrayList<>();
            for (int i = 0; i < 3; i++) runs.add(analyser.analyseAsync("text " + i));
            CompletableFuture<Object> onThread = new CompletableFuture<>();
            Thread caller = new Thread(() -> {
                try {
                    onThread.complete(analyser.analyse("on a thread"));
                } catch (Throwable e) {
                    onThread.completeExceptionally(e);
                }
            });
            caller.start();
            runs.add(onThread);
            Thread.sleep(random.nextInt(25));
            runs.get(random.nextInt(3)).cancel(true);
            if (random.nextBoolean()) caller.interrupt();
            Thread.sleep(random.nextInt(25));
            analyser.close();
            caller.join(TimeUnit.SECONDS.toMillis(60));
            for (CompletableFuture<?> run : runs) assertEndedAsARaceMay(run);
            assertTrue(!caller.isAlive(), "the calling thread ended");
        }
    }

    static void assertEndedAsARaceMay(CompletableFuture<?> run) throws Exception {
        try {
            run.get(60, TimeUnit.SECONDS);
        } catch (CancellationException cancelled) {
            // cancel(true)
        } catch (ExecutionException e) {
            if (!(e.getCause() instanceof AnalysisException)) fail("an unexpected failure", e.getCause());
            Reason reason = ((AnalysisException) e.getCause()).reason();
            if (reason != Reason.CLOSED && reason != Reason.TIME_LIMIT && reason != Reason.INTERRUPTED) {
                fail("a run ended as " + reason, e.getCause());
            }
        }
    }
}
