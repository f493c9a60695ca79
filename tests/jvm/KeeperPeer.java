import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisResult;
import org.quendrix.Analyser;

/**
 * A JVM for KeeperTest, run as the first process's child in a pid
 * namespace of its own, its keeper signalled by the namespace's script. It
 * prints what it is told to wait for, and what came of its runs, on stderr,
 * one line each. What it does is chosen by its first argument:
 *   killed OUT   runs "family OUT/pids" in an instance (async) and prints
 *                "running" once the family is there; then prints what came
 *                of that run ("failed REASON: MESSAGE" or "done LINES"),
 *                runs a text through "echo" and prints "next LINES"
 *   idle OUT     runs a text through "echo" and prints "ready"; once
 *                OUT/go is there runs 3 texts, prints "right N" (N the runs
 *                whose result was their text) and "again"; once OUT/go2 is
 *                there, the same, then runs "family OUT/pids" (async),
 *                prints "running" and waits
 *   emfile OUT   takes every descriptor before anything started the keeper,
 *                tries to build an instance (20 times, or until one is
 *                refused), lets the descriptors go, then runs "family
 *                OUT/pids" (async), prints "running" and waits
 *   restart OUT RUNS  runs RUNS texts through "echo" (8 at once), kills its
 *                keeper (SIGKILL) once a tenth are done and again at half,
 *                and prints "right N" (the runs whose result was their
 *                text), "gone N" (those that failed as the keeper went) and
 *                "other N" with the first other failure, if any
 *   abandon OUT  runs "abandon OUT/pids" in an instance, prints "result
 *                LINES MS" (MS the run's milliseconds), then kills the child
 *                that the analyser left
 *   threads OUT  runs "echo" once, takes every thread that the system
 *                lets it make, asks for 4 asynchronous runs (which need
 *                threads of the library's), lets the threads go, and prints
 *                "completed N of M" (the runs whose future completed in a
 *                minute) and "after LINES" (a run after them)
 *   family OUT   runs "family OUT/pids" (async), prints "running" and waits
 *   stopped OUT  runs "echo" once, starts a run of "sleep" (C1) and one of
 *                "sleep" with a 4 s limit (C2), prints "ready"; once
 *                OUT/go is there (the keeper stopped): 300 builds and
 *                closes ("cycles MS"), a run with a 1 s limit ("limit
 *                REASON MS"), the closing of C1 ("close REASON MS"), C2's
 *                end ("limited REASON MS"), a start closed while it waits
 *                for the keeper ("starved REASON MS"), then, with 3
 *                instances open and running, prints "exiting" and calls
 *                System.exit
 */
final class KeeperPeer {
    private KeeperPeer() {}

    static final String FILES = " -i in.txt -o out.txt -e err.txt";

    public static void main(String[] args) throws Exception {
        Path out = Path.of(args[1]);
        switch (args[0]) {
            case "killed":
                killed(out);
                break;
            case "idle":
                idle(out);
                break;
            case "emfile":
                emfile(out);
                break;
            case "family":
                family(out);
                break;
            case "abandon":
                abandon(out);
                break;
            case "threads":
                threads();
                break;
            case "restart":
                restart(Integer.parseInt(args[2]));
                break;
            case "stopped":
                stopped(out);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    static Analyser fixture(String mode) throws IOException {
        return Analyser.builder().commandLine(Suite.FIXTURE + " " + mode + FILES).build();
    }

    static void say(String line) {
        System.err.println(line);
        System.err.flush();
    }

    static void awaitFile(Path file) throws InterruptedException {
        while (!Files.exists(file)) Thread.sleep(5);
    }

    static void awaitFamily(Path pids) throws Exception {
        while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
    }

    /** What came of a run: "done LINES", or "failed REASON: MESSAGE". */
    static String outcome(CompletableFuture<AnalysisResult> run) throws InterruptedException {
        try {
            return "done " + run.get().lines();
        } catch (ExecutionException e) {
            if (e.getCause() instanceof AnalysisException) {
                AnalysisException failure = (AnalysisException) e.getCause();
                return "failed " + failure.reason() + ": " + failure.getMessage();
            }
            return "failed " + e.getCause();
        }
    }

    static void killed(Path out) throws Exception {
        Path pids = out.resolve("pids");
        try (Analyser family = fixture("family " + pids + Suite.AWAY); Analyser echo = fixture("echo")) {
            CompletableFuture<AnalysisResult> run = family.analyseAsync("the text of a run whose keeper dies");
            awaitFamily(pids);
            say("running");
            say(outcome(run));
            say("next " + echo.analyse("after").lines());
        }
    }

    static int right(Analyser echo, int runs) {
        int right = 0;
        for (int i = 0; i < runs; i++) {
            try {
                if (echo.analyse("text " + i).lines().equals(List.of("text " + i))) right++;
            } catch (AnalysisException failed) {
                say("run failed: " + failed.getMessage());
            }
        }
        return right;
    }

    static void idle(Path out) throws Exception {
        Analyser echo = fixture("echo");
        echo.analyse("the keeper is there");
        say("ready");
        awaitFile(out.resolve("go"));
        say("right " + right(echo, 3));
        say("again");
        awaitFile(out.resolve("go2"));
        say("right " + right(echo, 3));
        Path pids = out.resolve("pids");
        fixture("family " + pids + Suite.AWAY).analyseAsync("the text that must not stay behind");
        awaitFamily(pids);
        say("running");
        Thread.sleep(Long.MAX_VALUE);
    }

    static void emfile(Path out) throws Exception {
        // The classes and the library, loaded while descriptors are left,
        // with nothing started that would start the keeper.
        AnalysisException.Reason.values();
        Files.delete(Files.createTempDirectory("classes"));
        org.quendrix.Quendrix.initAnalysis();
        List<java.io.FileInputStream> held = new ArrayList<>();
        String built = "built";
        for (int attempt = 0; attempt < 20 && built.equals("built"); attempt++) {
            try {
                for (;;) held.add(new java.io.FileInputStream("/dev/null"));
            } catch (IOException none) {
                // every descriptor is taken
            }
            try {
                fixture("echo").close();
            } catch (IOException | RuntimeException refused) {
                built = "refused";
            }
        }
        for (java.io.FileInputStream stream : held) stream.close();
        say("first " + built);
        family(out);
    }

    static void threads() throws Exception {
        Analyser echo = fixture("echo");
        echo.analyse("the keeper is there");
        java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        List<Thread> held = new ArrayList<>();
        try {
            for (;;) {
                Thread thread = new Thread(null, () -> {
                    try {
                        release.await();
                    } catch (InterruptedException e) {
                        // let go
                    }
                }, "held", 64 * 1024);
                thread.start();
                held.add(thread);
            }
        } catch (OutOfMemoryError none) {
            // every thread is taken
        }
        List<CompletableFuture<AnalysisResult>> runs = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            try {
                runs.add(echo.analyseAsync("text " + i));
            } catch (RuntimeException | Error refused) {
                say("refused " + refused);
            }
        }
        release.countDown();
        for (Thread thread : held) thread.join();
        // Numbers enough again for what follows (the namespace's numbers
        // come round from 300 on, whatever was freed below).
        try {
            Files.writeString(Path.of("/proc/sys/kernel/pid_max"), "32768");
        } catch (IOException unchanged) {
            say("pid_max: " + unchanged);
        }
        int completed = 0;
        for (CompletableFuture<AnalysisResult> run : runs) {
            try {
                run.get(60, java.util.concurrent.TimeUnit.SECONDS);
                completed++;
            } catch (ExecutionException failed) {
                completed++;
            } catch (java.util.concurrent.TimeoutException never) {
                // it never completes
            }
        }
        say("completed " + completed + " of " + runs.size());
        try {
            say("after " + echo.analyseAsync("after").get(60, java.util.concurrent.TimeUnit.SECONDS).lines());
        } catch (java.util.concurrent.TimeoutException never) {
            say("after: no end");
        } catch (ExecutionException failed) {
            say("after: " + failed.getCause());
        }
        echo.close();
    }

    static void abandon(Path out) throws Exception {
        Path pids = out.resolve("pids");
        try (Analyser left = fixture("abandon " + pids)) {
            long start = System.nanoTime();
            List<String> lines = left.analyse("x").lines();
            say("result " + lines + " " + since(start));
        }
        // The shell's own kill, by the number in this namespace.
        String child = Files.readString(pids).trim();
        new ProcessBuilder("/bin/sh", "-c", "kill -KILL \"$0\" 2>/dev/null; exit 0", child).inheritIO().start().waitFor();
    }

    static void family(Path out) throws Exception {
        Path pids = out.resolve("pids");
        fixture("family " + pids + Suite.AWAY).analyseAsync("the text that must not stay behind");
        awaitFamily(pids);
        say("running");
        Thread.sleep(Long.MAX_VALUE);
    }

    static void killKeepers() throws Exception {
        // A keeper killed before may still be there, unreaped, or be reaped meanwhile.
        List<String> command = new ArrayList<>(List.of("/bin/sh", "-c", "kill -KILL \"$@\" 2>/dev/null; exit 0", "sh"));
        ProcessHandle.current().descendants().filter(Suite::isKeeper)
                .forEach(keeper -> command.add(String.valueOf(keeper.pid())));
        if (command.size() == 4) throw new AssertionError("no keeper found");
        if (new ProcessBuilder(command).inheritIO().start().waitFor() != 0) throw new AssertionError(command.toString());
    }

    static void restart(int runs) throws Exception {
        int right = 0;
        int gone = 0;
        List<String> others = new ArrayList<>();
        try (Analyser echo = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + FILES).concurrency(8).build()) {
            List<CompletableFuture<AnalysisResult>> all = new ArrayList<>();
            for (int i = 0; i < runs; i++) all.add(echo.analyseAsync("text " + i));
            all.get(runs / 10).handle((result, failure) -> null).join();
            killKeepers();
            all.get(runs / 2).handle((result, failure) -> null).join();
            killKeepers();
            for (int i = 0; i < runs; i++) {
                String outcome = outcome(all.get(i));
                if (outcome.equals("done [text " + i + "]")) {
                    right++;
                } else if (outcome.startsWith("failed START: ") && outcome.contains("ended before the analyser's end")) {
                    gone++;
                } else {
                    others.add(outcome);
                }
            }
        }
        say("right " + right);
        say("gone " + gone);
        say("other " + others.size() + (others.isEmpty() ? "" : " " + others.get(0)));
    }

    static long since(long start) {
        return (System.nanoTime() - start) / 1_000_000;
    }

    static void stopped(Path out) throws Exception {
        fixture("echo").analyse("the keeper is there");
        Analyser c1 = fixture("sleep 600000");
        CompletableFuture<AnalysisResult> closing = c1.analyseAsync("x");
        Analyser c2 = Analyser.builder().commandLine(Suite.FIXTURE + " sleep 600000" + FILES)
                .timeLimit(Duration.ofSeconds(4)).build();
        CompletableFuture<AnalysisResult> limited = c2.analyseAsync("x");
        long c2Start = System.nanoTime();
        // Both run: each has written its input and been started.
        Thread.sleep(200);
        say("ready");
        awaitFile(out.resolve("go"));
        long start = System.nanoTime();
        for (int i = 0; i < 300; i++) fixture("echo").close();
        say("cycles " + since(start));
        start = System.nanoTime();
        try (Analyser limit = Analyser.builder().commandLine(Suite.FIXTURE + " sleep 600000" + FILES)
                .timeLimit(Duration.ofSeconds(1)).build()) {
            limit.analyse("x");
            say("limit done " + since(start));
        } catch (AnalysisException e) {
            say("limit " + e.reason() + " " + since(start));
        }
        start = System.nanoTime();
        c1.close();
        say("close " + outcome(closing).split(":")[0].replace("failed ", "") + " " + since(start));
        say("limited " + outcome(limited).split(":")[0].replace("failed ", "") + " " + since(c2Start));
        Analyser c3 = fixture("echo");
        CompletableFuture<AnalysisResult> starved = c3.analyseAsync("x");
        start = System.nanoTime();
        c3.close();
        say("starved " + outcome(starved).split(":")[0].replace("failed ", "") + " " + since(start));
        for (int i = 0; i < 3; i++) fixture("echo").analyseAsync("x");
        say("exiting");
        System.exit(0);
    }
}
