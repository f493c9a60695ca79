import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The optional time limit and the exit status of each run, on a real JVM:
 * a table of analysers and limits, each row with the result, the status and
 * the lines it is due.
 */
@Timeout(120) // a guard against a hang, not a speed goal
class TimeLimitTest {

    @TempDir Path work;

    @AfterEach
    void noLimit() throws IOException {
        assertEquals(0, Quendrix.setAnalysisTimeLimit(0));
        while (Quendrix.getAnalysisResult() != null) {
            // drains what a row left
        }
        Files.deleteIfExists(Suite.CWD.resolve("trelk.ini"));
    }

    String command(String mode) {
        return Suite.FIXTURE + " " + mode + " -i " + work.resolve("in.txt") + " -o " + work.resolve("out.txt")
                + " -e " + work.resolve("err.txt");
    }

    void configure(String commandLine) throws IOException {
        Files.writeString(Suite.CWD.resolve("trelk.ini"), commandLine + "\n");
        Quendrix.initAnalysis();
    }

    static Stream<Arguments> runs() {
        return Stream.of(
                // shows, mode, limit, ignore SIGCHLD, result, status, a line due (or null)
                Arguments.of("exit 0", "exit 0", 0, false, 1, 0, null),
                Arguments.of("exit 3", "exit 3", 0, false, 1, 3, null),
                Arguments.of("exit 255", "exit 255", 0, false, 1, 255, null),
                Arguments.of("killed by SIGKILL", "kill", 0, false, 1, 128 + 9, null),
                Arguments.of("no limit: a slow analyser runs to its end in the host's group",
                        "report", 0, false, 1, 0, "process-group host\n"),
                Arguments.of("a limit longer than the run, in a group of its own",
                        "report", 60000, false, 1, 0, "process-group own\n"),
                Arguments.of("a limit longer than the run gives its status", "exit 3", 60000, false, 1, 3, null),
                Arguments.of("a slow analyser within its limit", "late 300", 60000, false, 1, 0, "late\n"),
                // The keeper, not the host, is the analyser's parent: its status is known all the same.
                Arguments.of("a host that ignores SIGCHLD, no limit", "late 200", 0, true, 1, 0, "late\n"),
                Arguments.of("a host that ignores SIGCHLD, with a limit", "late 200", 60000, true, 1, 0, "late\n"),
                Arguments.of("a host that ignores SIGCHLD, at the limit", "sleep 60000", 300, true, 0, -1, null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("runs")
    void eachRunTellsHowItsAnalyserEnded(String shows, String mode, int limit, boolean ignoreSigchld,
            int result, int status, String line) throws IOException {
        configure(command(mode));
        assertEquals(0, Quendrix.setAnalysisTimeLimit(limit));
        Object previous = ignoreSigchld ? Suite.handleSigchld(null) : null;
        try {
            assertEquals(result, Quendrix.makeAnalysis("x"));
        } finally {
            if (previous != null) Suite.handleSigchld(previous);
        }
        assertEquals(status, Quendrix.getAnalysisExitStatus());
        List<String> lines = Suite.drain();
        if (line != null) assertTrue(lines.contains(line), lines.toString());
    }

    @Test
    void anAnalyserThatHangsIsStoppedWithItsChild() throws Exception {
        Path pids = work.resolve("pids.txt");
        configure(command("family " + pids));
        assertEquals(0, Quendrix.setAnalysisTimeLimit(400));
        assertEquals(0, Quendrix.makeAnalysis("stopped"));
        assertEquals(-1, Quendrix.getAnalysisExitStatus());
        assertNull(Quendrix.getAnalysisResult());
        assertTrue(Files.exists(work.resolve("in.txt")), "the input file stays");
        assertFalse(Files.exists(work.resolve("out.txt")), "the partial output is removed");
        String[] both = Files.readString(pids, StandardCharsets.ISO_8859_1).trim().split(" ");
        List<Long> survivors = new ArrayList<>();
        for (String pid : both) {
            ProcessHandle.of(Long.parseLong(pid)).ifPresent(p -> {
                try {
                    p.onExit().get(60, TimeUnit.SECONDS);
                } catch (Exception stillThere) {
                    survivors.add(p.pid());
                    p.destroyForcibly(); // so that it cannot hang the test run
                }
            });
        }
        assertEquals(List.of(), survivors, "processes left running after the limit");
        // The analyser itself was reaped by the library: not even a zombie is left.
        assertFalse(Files.exists(Path.of("/proc", both[0])), "the analyser is reaped");
    }

    @Test
    void anotherThreadsCallIsAnsweredOnceTheLimitStopsTheRun() throws Exception {
        configure(command("sleep 60000"));
        assertEquals(0, Quendrix.setAnalysisTimeLimit(500));
        CompletableFuture<Integer> run = CompletableFuture.supplyAsync(() -> Quendrix.makeAnalysis("x"));
        Thread.sleep(100);
        CompletableFuture<Integer> status = CompletableFuture.supplyAsync(Quendrix::getAnalysisExitStatus);
        assertEquals(-1, status.get(30, TimeUnit.SECONDS));
        assertEquals(0, run.get(30, TimeUnit.SECONDS));
    }

    @Test
    void aNegativeLimitChangesNothing() throws IOException {
        assertEquals(0, Quendrix.setAnalysisTimeLimit(200));
        assertEquals(-1, Quendrix.setAnalysisTimeLimit(-1));
        configure(command("sleep 60000"));
        assertEquals(0, Quendrix.makeAnalysis("x"), "the limit of 200 ms still holds");
        assertEquals(0, Quendrix.setAnalysisTimeLimit(0));
        assertEquals(-1, Quendrix.setAnalysisTimeLimit(Integer.MIN_VALUE));
        configure(command("late 300"));
        assertEquals(1, Quendrix.makeAnalysis("x"), "no limit still holds");
        assertEquals(List.of("late\n"), Suite.drain());
    }
}
