import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;

/**
 * A JVM for FallbackTest, with SIGCHLD ignored, in a pid namespace where
 * the library's keeper cannot start: FallbackPeer RUNS FIFO runs RUNS texts
 * through four instances, three with time limits of 1, 2 and 3 ms and one
 * whose runs are cancelled within 3 ms of their start, and RUNS / 4 through
 * the static API with limits of 1, 2 and 3 ms in turn, whose analyser
 * writes its process id into FIFO just before its end; then prints on
 * stderr each record that the library logged ("logged: LEVEL MESSAGE"), the
 * count of each kind of outcome ("outcomes: {...}") and "done".
 */
final class FallbackPeer {
    private FallbackPeer() {}

    public static void main(String[] args) throws Exception {
        List<String> logged = Collections.synchronizedList(new ArrayList<>());
        java.util.logging.Logger logger = java.util.logging.Logger.getLogger("org.quendrix");
        logger.setUseParentHandlers(false);
        logger.addHandler(new Handler() {
            @Override
            public void publish(LogRecord record) {
                logged.add(record.getLevel() + " " + record.getMessage());
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        });
        Suite.handleSigchld(null);
        int runs = Integer.parseInt(args[0]);
        String fifo = args[1];
        List<String> words = List.of("/bin/sh", "-c", "echo x >\"$4\"; echo $$ >\"$0\"", fifo,
                "-i", "in.txt", "-o", "out.txt", "-e", "err.txt");
        List<Analyser> analysers = new ArrayList<>();
        for (int limit = 1; limit <= 3; limit++) {
            analysers.add(Analyser.builder().commandLine(words).timeLimit(Duration.ofMillis(limit)).concurrency(4).build());
        }
        analysers.add(Analyser.builder().commandLine(words).concurrency(4).build());
        Map<String, Integer> outcomes = new TreeMap<>();
        Random random = new Random(runs);
        List<CompletableFuture<AnalysisResult>> batch = new ArrayList<>();
        for (int i = 0; i < runs; i++) {
            CompletableFuture<AnalysisResult> run = analysers.get(i % 4).analyseAsync("x");
            if (i % 4 == 3) {
                long until = System.nanoTime() + random.nextInt(3_000_000);
                while (System.nanoTime() < until) Thread.onSpinWait();
                run.cancel(true);
            }
            batch.add(run);
            if (batch.size() == 8 || i == runs - 1) {
                for (CompletableFuture<AnalysisResult> each : batch) outcomes.merge(outcome(each), 1, Integer::sum);
                batch.clear();
            }
        }
        for (Analyser analyser : analysers) analyser.close();
        // The static API's runs, each waited for in the call.
        Path script = Files.writeString(Path.of("ender.sh"), "echo x >\"$5\"; echo $$ >\"$1\"\n");
        Files.writeString(Path.of("trelk.ini"), "/bin/sh " + script.toAbsolutePath() + " " + fifo
                + " -i in.txt -o out.txt -e err.txt\n");
        org.quendrix.Quendrix.initAnalysis();
        for (int i = 0; i < runs / 4; i++) {
            org.quendrix.Quendrix.setAnalysisTimeLimit(1 + i % 3);
            List<String> lines = new ArrayList<>();
            int ran = org.quendrix.Quendrix.makeAnalysis("x");
            for (String line; (line = org.quendrix.Quendrix.getAnalysisResult()) != null; ) lines.add(line);
            String kind = ran == 0 ? "static stopped" : lines.equals(List.of("x\n")) ? "static done" : "static wrong";
            outcomes.merge(kind, 1, Integer::sum);
        }
        for (String record : logged) System.err.println("logged: " + record);
        System.err.println("outcomes: " + outcomes);
        System.err.println("done");
    }

    static String outcome(CompletableFuture<AnalysisResult> run) {
        try {
            return run.join().lines().equals(List.of("x")) ? "done" : "wrong lines";
        } catch (CancellationException cancelled) {
            return "cancelled";
        } catch (CompletionException failed) {
            Throwable cause = failed.getCause();
            if (!(cause instanceof AnalysisException)) return cause.toString();
            AnalysisException failure = (AnalysisException) cause;
            if (failure.reason() == AnalysisException.Reason.TIME_LIMIT) return failure.reason().name();
            return failure.reason().name() + " (" + failure.getMessage() + ")";
        }
    }
}
