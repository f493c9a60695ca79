import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.quendrix.AnalysisException;
import org.quendrix.Analyser;

/**
 * A JVM of analyser instances for HostEndTest, each instance in a private
 * folder under the JVM's java.io.tmpdir. What it does is chosen by its
 * first argument:
 *   families N PIDS [LIMIT]  runs N instances at once, the K-th of them on
 *                 the fixture's "family PIDS-K" (with a time limit of LIMIT
 *                 ms when given), prints "running" on stderr once every
 *                 family is there, and waits
 *   crowd OUT RUNS FAMILIES [sigchld-ignored]  (with SIGCHLD ignored)
 *                 runs RUNS quick runs (the fixture's "pid", through
 *                 instances and the static API) and writes their analysers'
 *                 process ids to OUT/ended; then starts, and leaves running,
 *                 FAMILIES instances' runs of "family OUT/pids-K", one in
 *                 the folder OUT/user, a static run of "family
 *                 OUT/pids-static", and a run whose analyser starts
 *                 "timeout 300 sleep 300"; prints "running" on stderr once
 *                 all are there, and waits
 *   held OUT      builds an instance of "family OUT/pids" and has the
 *                 keepers made, prints "ready" on stderr, waits for the file
 *                 OUT/go, prints "starting" and runs its text
 *   starved RUNS  runs RUNS texts through the fixture's "echo" (4 at once),
 *                 stops its keepers (SIGSTOP) for 2 s once a tenth are
 *                 done, and prints "right N" on stderr, N the runs whose
 *                 result was their own text
 *   leave         runs the fixture's "leave" in an instance, prints its
 *                 folder on stderr, closes it and prints "closed"
 *   build         builds an instance and prints "built", or "refused: "
 *                 and the exception's class and message, on stderr
 *   exit          runs an instance whose consumer calls System.exit(7),
 *                 with a shutdown hook of its own that closes the instance
 *   exhausted     builds an instance, then takes every descriptor left,
 *                 tries to build another (until one is refused, or 20
 *                 times), closes the first, lets the
 *                 descriptors go, and prints what java.io.tmpdir holds
 *                 ("left: NAMES") on stderr
 */
final class AnalyserPeer {
    private AnalyserPeer() {}

    static final String FILES = " -i in.txt -o out.txt -e err.txt";

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "families":
                families(Integer.parseInt(args[1]), args[2], args.length > 3 ? Integer.parseInt(args[3]) : 0);
                break;
            case "crowd":
                if (args.length > 4 && args[4].equals("sigchld-ignored")) Suite.handleSigchld(null);
                crowd(Path.of(args[1]), Integer.parseInt(args[2]), Integer.parseInt(args[3]));
                break;
            case "held":
                held(Path.of(args[1]));
                break;
            case "starved":
                starved(Integer.parseInt(args[1]));
                break;
            case "leave":
                try (Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " leave" + FILES).build()) {
                    System.err.println(analyser.folder());
                    analyser.analyse("x");
                }
                System.err.println("closed");
                break;
            case "build":
                try (Analyser analyser = Analyser.builder().build()) {
                    System.err.println("built");
                } catch (IOException | RuntimeException e) {
                    System.err.println("refused: " + e.getClass().getName() + ": " + e.getMessage());
                }
                break;
            case "exit": {
                Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + FILES).build();
                Runtime.getRuntime().addShutdownHook(new Thread(analyser::close));
                analyser.analyse("a\nb", line -> System.exit(7));
                break;
            }
            case "exhausted":
                exhausted();
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    static void exhausted() throws Exception {
        Path tmpdir = Path.of(System.getProperty("java.io.tmpdir"));
        // Every class that the calls below need is loaded while descriptors are left.
        Analyser.builder().build().close();
        Analyser first = Analyser.builder().build();
        List<java.io.FileInputStream> held = new ArrayList<>();
        // The JVM's own threads open files for a moment now and then (a
        // container's cgroup files, a class file): a build that finds one of
        // theirs freed is tried again once every descriptor is taken anew.
        String second = "built";
        for (int attempt = 0; attempt < 20 && second.equals("built"); attempt++) {
            try {
                for (;;) held.add(new java.io.FileInputStream("/dev/null"));
            } catch (IOException none) {
                // every descriptor is taken
            }
            try {
                Analyser.builder().build().close();
            } catch (IOException refused) {
                second = "refused";
            }
        }
        first.close();
        for (java.io.FileInputStream stream : held) stream.close();
        System.err.println("second " + second);
        try (java.util.stream.Stream<Path> left = Files.list(tmpdir)) {
            System.err.println("left:" + left.map(path -> " " + path.getFileName()).reduce("", String::concat));
        }
    }

    /**
     * Signals the given processes, or, where none are given, the JVM's
     * keepers (its descendants of that name, which may include a start's
     * child that has not yet run its program and may be gone a moment
     * later): those gone by the time the signal is sent are passed over, so
     * long as one was there. Gives the processes it signalled.
     */
    static List<String> signalKeepers(String signal, List<String> given) throws Exception {
        List<String> pids = new ArrayList<>(given);
        if (pids.isEmpty()) {
            ProcessHandle.current().descendants().filter(Suite::isKeeper)
                    .forEach(keeper -> pids.add(String.valueOf(keeper.pid())));
        }
        if (pids.isEmpty()) throw new AssertionError("no keeper found");
        // The shell's own kill: a root may have no kill program.
        List<String> command = new ArrayList<>(List.of("/bin/sh", "-c",
                "sent=0; for pid; do kill -" + signal + " $pid 2>/dev/null && sent=1; done; [ $sent -eq 1 ]", "sh"));
        command.addAll(pids);
        if (new ProcessBuilder(command).inheritIO().start().waitFor() != 0) throw new AssertionError(command.toString());
        return pids;
    }

    static void held(Path out) throws Exception {
        Analyser analyser = Analyser.builder()
                .commandLine(Suite.FIXTURE + " family " + out.resolve("pids") + Suite.AWAY + FILES).build();
        try (Analyser first = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + FILES).build()) {
            first.analyse("the keepers are there");
        }
        System.err.println("ready");
        while (!Files.exists(out.resolve("go"))) Thread.sleep(5);
        System.err.println("starting");
        analyser.analyse("the text of a start that is held");
    }

    static void starved(int runs) throws Exception {
        int right = 0;
        try (Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " echo" + FILES).concurrency(4).build()) {
            List<java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult>> all = new ArrayList<>();
            for (int i = 0; i < runs; i++) all.add(analyser.analyseAsync("text " + i));
            all.get(runs / 10).join();
            List<String> stopped = signalKeepers("STOP", List.of());
            Thread.sleep(2000);
            signalKeepers("CONT", stopped);
            for (int i = 0; i < runs; i++) {
                if (all.get(i).get().lines().equals(List.of("text " + i))) right++;
            }
        }
        System.err.println("right " + right);
    }

    static void crowd(Path out, int runs, int families) throws Exception {
        List<String> ended = new ArrayList<>();
        try (Analyser quick = Analyser.builder().commandLine(Suite.FIXTURE + " pid" + FILES).concurrency(4).build()) {
            List<java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult>> all = new ArrayList<>();
            for (int i = 0; i < runs; i++) all.add(quick.analyseAsync("x"));
            for (java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult> run : all) {
                ended.add(run.get().lines().get(0));
            }
        }
        Files.writeString(Path.of("trelk.ini"), Suite.FIXTURE + " pid" + FILES + "\n");
        org.quendrix.Quendrix.initAnalysis();
        for (int i = 0; i < 10; i++) {
            if (org.quendrix.Quendrix.makeAnalysis("x") != 1) throw new AssertionError("a static run failed");
            ended.add(org.quendrix.Quendrix.getAnalysisResult());
            while (org.quendrix.Quendrix.getAnalysisResult() != null) {
                // the rest of its output
            }
        }
        Files.write(out.resolve("ended"), ended);
        // What stays running: families, each with a child that left its
        // group and session, a static run's, and a timeout's.
        List<Path> files = new ArrayList<>();
        for (int k = 0; k < families; k++) files.add(out.resolve("pids-" + k));
        List<Analyser> holders = new ArrayList<>();
        for (int k = 0; k < families; k++) {
            holders.add(Analyser.builder().commandLine(Suite.FIXTURE + " family " + files.get(k) + Suite.AWAY + FILES).build());
        }
        // One in a folder of the user's own, whose work files go at the JVM's death.
        Path user = Files.createDirectories(out.resolve("user"));
        Path userPids = out.resolve("pids-user");
        holders.add(Analyser.builder().folder(user).commandLine(Suite.FIXTURE + " family " + userPids + Suite.AWAY + FILES).build());
        files.add(userPids);
        for (Analyser holder : holders) holder.analyseAsync("the text that must not stay behind");
        Path marker = out.resolve("timeout-started");
        Analyser timeout = Analyser.builder().commandLine(List.of("/bin/sh", "-c",
                "timeout 300 sleep 300 & echo started > \"$0\"; wait", marker.toString(),
                "-i", "in.txt", "-o", "out.txt", "-e", "err.txt")).build();
        timeout.analyseAsync("x");
        Path staticPids = out.resolve("pids-static");
        Files.writeString(Path.of("trelk.ini"), Suite.FIXTURE + " family " + staticPids + Suite.AWAY + FILES + "\n");
        org.quendrix.Quendrix.initAnalysis();
        Thread staticRun = new Thread(() -> org.quendrix.Quendrix.makeAnalysis("the static text"));
        staticRun.setDaemon(true);
        staticRun.start();
        files.add(staticPids);
        for (Path file : files) {
            while (!Files.exists(file) || !Files.readString(file).endsWith("\n")) Thread.sleep(5);
        }
        while (!Files.exists(marker)) Thread.sleep(5);
        System.err.println("running");
        Thread.sleep(Long.MAX_VALUE);
    }

    static void families(int count, String pids, int limit) throws Exception {
        List<Path> files = new ArrayList<>();
        for (int k = 0; k < count; k++) {
            Path file = Path.of(pids + "-" + k);
            files.add(file);
            Analyser analyser = Analyser.builder().commandLine(Suite.FIXTURE + " family " + file + Suite.AWAY + FILES)
                    .timeLimit(java.time.Duration.ofMillis(limit)).build();
            Thread run = new Thread(() -> {
                try {
                    analyser.analyse("the text that must not stay behind");
                } catch (AnalysisException stopped) {
                    // the JVM's end stops it
                }
            });
            run.start();
        }
        for (Path file : files) {
            while (!Files.exists(file) || !Files.readString(file).endsWith("\n")) Thread.sleep(5);
        }
        System.err.println("running");
        Thread.sleep(Long.MAX_VALUE);
    }
}
