import java.io.BufferedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The benchmark harness. Each mode measures its contenders side by side in
 * this one JVM: warm-up rounds, then rounds that run every contender in turn,
 * and the median per contender. It prints one RESULT line for bench/run.
 *
 *   cycle ANALYSER LABEL   a short text's whole cycle (µs per cycle)
 *   stop ANALYSER          how long after its time limit a run that hangs returns
 *   lines ANALYSER         per-line retrieval over 200,000 lines (ns per line)
 *   input                  a 50 MB text written into a new file (ms, and the
 *                          library's peak resident memory beyond the JVM's)
 *   big                    a 1 GB text through the library (ms, peak extra)
 *   instances ANALYSER     the cycle of an analyser instance beside the
 *                          static API's (µs per cycle), and an instance's
 *                          native state (bytes)
 *   throughput ANALYSER MS T threads, each with an instance, and T threads
 *                          that share one instance of concurrency T, against a pool of
 *                          T threads that start the analyser with
 *                          ProcessBuilder, a folder for each text; the
 *                          analyser sleeps MS ms, then copies (texts/s)
 *
 *   virtual ANALYSER MS    8 runs per core at once on virtual threads, each
 *                          with an instance, against the same on platform
 *                          threads and a ProcessBuilder pool on virtual
 *                          threads (texts/s; JDK 21 and later)
 *
 *   async ANALYSER         the threads that 1,000 analyseAsync runs in progress add
 *   output                 a 100 MiB output read line by line: an instance's
 *                          analyse(text, eachLine) against ProcessBuilder and
 *                          BufferedReader over the same file, both with cp
 *                          as the analyser (ms), and BufferedReader alone
 *   inflight ANALYSER N    N runs in flight at once: analyseAsync on one
 *                          instance of concurrency N, a new run as each ends,
 *                          against the C floor's cycle on N threads (texts/s)
 *   memory ANALYSER N      what an instance of concurrency(N) that ran one text
 *                          holds: resident memory and Java heap beyond the
 *                          JVM's before it was built (kB)
 *
 * It works in the current directory, which bench/run makes fresh.
 */
public final class QuendrixBench {
    static {
        System.loadLibrary("quendrix_bench");
    }

    static native long floorCycle(byte[] text, String commandLine, String in, String out, String err, boolean fork);
    static native boolean helperStart(String helper, String commandLine);
    static native long helperCycle(byte[] text, String in, String out, String err);
    static native boolean floorOpen(String path);
    static native String floorLine();
    static native void floorInputPrepare(byte[] bytes);
    static native boolean floorInputWrite(String path);
    static native long instanceStateBytes();

    static final Path CWD = Path.of("").toAbsolutePath();
    static final String IN = "in.txt", OUT = "out.txt", ERR = "err.txt";
    static final String TEXT = "The quick brown fox jumps over the lazy dog, twice over.";

    /** A contender: prepare is not timed, run is; slow ones run fewer times a round. */
    interface Contender {
        default void prepare() throws Exception {}
        void run() throws Exception;
        default int share() {
            return 1;
        }
    }

    static Contender timedOnly(ThrowingRunnable run) {
        return run::run;
    }

    static Contender slow(ThrowingRunnable run, int share) {
        return new Contender() {
            public void run() throws Exception {
                run.run();
            }
            public int share() {
                return share;
            }
        };
    }

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    /**
     * Median nanoseconds per operation for each contender. Within a round
     * the contenders take turns op by op; who goes first rotates, and every
     * other cycle of rotations runs the turns in reverse, so that each
     * contender follows each other one equally often and whatever one leaves
     * behind (garbage, threads, page faults, a reaped child) falls on every
     * other alike.
     */
    static Map<String, Double> measure(Map<String, Contender> contenders, int warmUp, int rounds, int ops)
            throws Exception {
        List<String> names = new ArrayList<>(contenders.keySet());
        Map<String, double[]> samples = new LinkedHashMap<>();
        for (String name : names) samples.put(name, new double[rounds]);
        for (int round = -warmUp; round < rounds; round++) {
            long[] total = new long[names.size()];
            int[] count = new int[names.size()];
            for (int op = 0; op < ops; op++) {
                // The turns' order goes on from round to round.
                int n = names.size();
                int step = (round + warmUp) * ops + op;
                boolean reverse = (step / n) % 2 == 1;
                for (int turn = 0; turn < n; turn++) {
                    int who = reverse ? (step + n - 1 - turn) % n : (step + turn) % n;
                    Contender c = contenders.get(names.get(who));
                    if (op % c.share() != 0) continue;
                    c.prepare();
                    long start = System.nanoTime();
                    c.run();
                    total[who] += System.nanoTime() - start;
                    count[who]++;
                }
            }
            if (round >= 0) {
                for (int i = 0; i < names.size(); i++) samples.get(names.get(i))[round] = (double) total[i] / count[i];
            }
        }
        Map<String, Double> medians = new LinkedHashMap<>();
        samples.forEach((name, values) -> {
            Arrays.sort(values);
            medians.put(name, values[values.length / 2]);
        });
        return medians;
    }

    static void print(String mode, String extra, Map<String, Double> values, double scale) {
        StringBuilder line = new StringBuilder("RESULT " + mode + extra);
        values.forEach((k, v) -> line.append(String.format(Locale.ROOT, " %s=%.2f", k, v / scale)));
        System.out.println(line);
    }

    static byte[] framed(String text) {
        return ("<text>\n" + text + "\n</text>\n").getBytes(StandardCharsets.ISO_8859_1);
    }

    static void configure(String commandLine) throws IOException {
        Files.writeString(CWD.resolve("trelk.ini"), commandLine + "\n");
        Quendrix.initAnalysis();
    }

    static void drainLibrary() {
        while (Quendrix.getAnalysisResult() != null) {
            // each line is one JNI call, as a user makes it
        }
    }

    // --- cycle -------------------------------------------------------------

    static void cycle(String analyser, String label) throws Exception {
        String commandLine = analyser + " copy -i " + IN + " -o " + OUT + " -e " + ERR;
        configure(commandLine);
        byte[] textBytes = TEXT.getBytes(StandardCharsets.ISO_8859_1);
        List<String> words = List.of(commandLine.split("[ \t]+"));
        Map<String, Contender> contenders = new LinkedHashMap<>();
        contenders.put("library", timedOnly(() -> {
            if (Quendrix.makeAnalysis(TEXT) != 1) throw new IllegalStateException("run failed");
            drainLibrary();
        }));
        contenders.put("floor", timedOnly(() -> {
            if (floorCycle(textBytes, commandLine, IN, OUT, ERR, false) < 0) throw new IllegalStateException();
        }));
        contenders.put("processbuilder", timedOnly(() -> {
            Files.write(CWD.resolve(IN), framed(TEXT));
            Process process = new ProcessBuilder(words).inheritIO().start();
            process.waitFor();
            try (BufferedReader reader = Files.newBufferedReader(CWD.resolve(OUT), StandardCharsets.ISO_8859_1)) {
                while (reader.readLine() != null) {
                    // read every line, as the library's user does
                }
            }
            Files.deleteIfExists(CWD.resolve(IN));
            Files.deleteIfExists(CWD.resolve(OUT));
            Files.deleteIfExists(CWD.resolve(ERR));
        }));
        Map<String, Double> medians = measure(contenders, 3, 15, 40);
        // The same cycle under a time limit that it never reaches, in a
        // measure of the same shape of its own: another contender in one
        // measure changes who follows whom, and that alone moves the ratios
        // by several per cent.
        Map<String, Contender> limitedAndFloor = new LinkedHashMap<>();
        limitedAndFloor.put("limited", timedOnly(() -> {
            Quendrix.setAnalysisTimeLimit(60_000);
            int result = Quendrix.makeAnalysis(TEXT);
            Quendrix.setAnalysisTimeLimit(0);
            if (result != 1) throw new IllegalStateException("run failed");
            drainLibrary();
        }));
        limitedAndFloor.put("limited_floor", contenders.get("floor"));
        limitedAndFloor.put("limited_processbuilder", contenders.get("processbuilder"));
        medians.putAll(measure(limitedAndFloor, 3, 15, 40));
        // The floor of a start through a helper that is the analysers'
        // parent (bench/helper_floor.cpp), as the keeper is, in a measure of
        // its own with the library.
        String helper = System.getProperty("quendrix.helperFloor");
        if (helper != null && helperStart(helper, commandLine)) {
            Map<String, Contender> helped = new LinkedHashMap<>();
            helped.put("helper_library", contenders.get("library"));
            helped.put("helper_floor", timedOnly(() -> {
                if (helperCycle(textBytes, IN, OUT, ERR) < 0) throw new IllegalStateException();
            }));
            medians.putAll(measure(helped, 3, 15, 40));
        }
        // fork is measured on its own, after the others: the copy-on-write
        // faults it leaves in the JVM would be charged to whoever runs next.
        Map<String, Contender> forked = new LinkedHashMap<>();
        forked.put("fork", slow(() -> {
            if (floorCycle(textBytes, commandLine, IN, OUT, ERR, true) < 0) throw new IllegalStateException();
        }, 10));
        medians.putAll(measure(forked, 1, 9, 40));
        print("cycle", " heap=" + label, medians, 1e3);
    }

    // --- lines -------------------------------------------------------------

    static void lines(String analyser) throws Exception {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < 200_000; i++) text.append("line ").append(i).append(" of the output\n");
        String output = text.toString();
        Path master = CWD.resolve("master.txt");
        Files.write(master, framed(output));
        long lineCount = output.lines().count() + 2;
        configure(analyser + " copy -i " + IN + " -o " + OUT + " -e " + ERR);
        Map<String, Contender> contenders = new LinkedHashMap<>();
        contenders.put("library", new Contender() {
            public void prepare() {
                if (Quendrix.makeAnalysis(output) != 1) throw new IllegalStateException("run failed");
            }
            public void run() {
                drainLibrary();
            }
        });
        contenders.put("jnifloor", new Contender() {
            public void prepare() throws IOException {
                Files.copy(master, CWD.resolve("floor.txt"), StandardCopyOption.REPLACE_EXISTING);
            }
            public void run() {
                if (!floorOpen("floor.txt")) throw new IllegalStateException();
                while (floorLine() != null) {
                    // one call, one read, one NewString
                }
            }
        });
        contenders.put("bufferedreader", timedOnly(() -> {
            try (BufferedReader reader = Files.newBufferedReader(master, StandardCharsets.ISO_8859_1)) {
                while (reader.readLine() != null) {
                    // the pure-Java way
                }
            }
        }));
        print("lines", "", measure(contenders, 3, 21, 1), lineCount);
    }

    // --- output ------------------------------------------------------------

    /**
     * A 100 MiB output, of 16-byte lines and of 64-byte ones, put in place
     * by cp (a copy within the page cache) and read line by line, in UTF-8
     * and in ISO 8859-1: an instance's analyse(text, eachLine) against
     * ProcessBuilder's start of the same cp (through sh, since the instance
     * names its input too) and BufferedReader over what it wrote, and
     * BufferedReader over the master alone.
     */
    static final String COPY_MASTER = "exec cp \"$0\" \"$1\"";

    static void output() throws Exception {
        for (String line : List.of("abcdefghijklmno\n", bigText(64))) {
            Path master = CWD.resolve("master-output.txt");
            Files.write(master, line.repeat((100 << 20) / line.length()).getBytes(StandardCharsets.ISO_8859_1));
            long lineCount = (100 << 20) / line.length();
            for (java.nio.charset.Charset charset : List.of(StandardCharsets.UTF_8, StandardCharsets.ISO_8859_1)) {
                output(master, lineCount, charset, " line_bytes=" + line.length() + " charset=" + charset.name());
            }
        }
    }

    static void output(Path master, long lineCount, java.nio.charset.Charset charset, String label) throws Exception {
        Path folder = Files.createDirectories(CWD.resolve("output"));
        Path copied = CWD.resolve("copied.txt");
        try (org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder).charset(charset)
                .commandLine(List.of("sh", "-c", COPY_MASTER, master.toString(), "{output}", "{input}")).build()) {
            long[] seen = {0};
            Map<String, Contender> contenders = new LinkedHashMap<>();
            contenders.put("library", timedOnly(() -> {
                seen[0] = 0;
                instance.analyse(TEXT, line -> seen[0]++);
                if (seen[0] != lineCount) throw new IllegalStateException("lines " + seen[0]);
            }));
            contenders.put("processbuilder", timedOnly(() -> {
                Process cp = new ProcessBuilder("sh", "-c", COPY_MASTER, master.toString(), copied.toString(), IN)
                        .start();
                if (cp.waitFor() != 0) throw new IllegalStateException("cp failed");
                long count = 0;
                try (BufferedReader reader = Files.newBufferedReader(copied, charset)) {
                    while (reader.readLine() != null) count++;
                }
                Files.delete(copied);
                if (count != lineCount) throw new IllegalStateException("lines " + count);
            }));
            contenders.put("bufferedreader", timedOnly(() -> {
                try (BufferedReader reader = Files.newBufferedReader(master, charset)) {
                    while (reader.readLine() != null) {
                        // the reading alone
                    }
                }
            }));
            print("output", label, measure(contenders, 3, 11, 1), 1e6);
        }
    }

    // --- input -------------------------------------------------------------

    /** A field of /proc/self/status in kB, such as VmRSS (now) or VmHWM (the peak). */
    static long statusKb(String field) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(field + ":")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no " + field);
    }

    /** A text of the given length: lines of 63 letters, in Latin-1 as most texts are. */
    static String bigText(long length) {
        String line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk\n";
        return line.repeat(Math.toIntExact(length / line.length()));
    }

    /**
     * The library's peak resident memory over one run, beyond what the
     * process held when the call began: the peak is reset first (Linux's
     * clear_refs), so that an earlier, higher peak of the JVM's hides nothing.
     */
    static long libraryPeakExtraKb(String text) throws Exception {
        configure("true -i " + IN);
        System.gc();
        Thread.sleep(200);
        Files.deleteIfExists(CWD.resolve(IN));
        Files.writeString(Path.of("/proc/self/clear_refs"), "5");
        long before = statusKb("VmRSS");
        if (Quendrix.makeAnalysis(text) != 1) throw new IllegalStateException("run failed");
        return statusKb("VmHWM") - before;
    }

    /**
     * A 50 MB text written into a new input file: the library, Files.write,
     * and C's floor (the same framed bytes, already in memory, with one fwrite).
     * The peak memory is taken first, before any other contender has run.
     */
    static void input() throws Exception {
        String text = bigText(50L << 20);
        long extraKb = libraryPeakExtraKb(text);
        long bytes = Files.size(CWD.resolve(IN));
        floorInputPrepare(framed(text));
        Path in = CWD.resolve(IN);
        Map<String, Contender> contenders = new LinkedHashMap<>();
        contenders.put("library", new Contender() {
            public void prepare() throws IOException {
                Files.deleteIfExists(in);
            }
            public void run() {
                if (Quendrix.makeAnalysis(text) != 1) throw new IllegalStateException("run failed");
            }
        });
        contenders.put("files", new Contender() {
            public void prepare() throws IOException {
                Files.deleteIfExists(in);
            }
            public void run() throws IOException {
                Files.write(in, text.getBytes(StandardCharsets.ISO_8859_1));
            }
        });
        contenders.put("floor", new Contender() {
            public void prepare() throws IOException {
                Files.deleteIfExists(in);
            }
            public void run() {
                if (!floorInputWrite(IN)) throw new IllegalStateException();
            }
        });
        print("input", String.format(Locale.ROOT, " peak_extra_kb=%d bytes=%d", extraKb, bytes),
                measure(contenders, 2, 9, 1), 1e6);
    }

    /**
     * How long after its time limit a run that hangs returns: the run's own
     * work (input file, start) and the stop, killing and reaping the analyser.
     */
    static void stop(String analyser) throws Exception {
        configure(analyser + " sleep 600000 -i " + IN + " -o " + OUT + " -e " + ERR);
        int limit = 100;
        double[] late = new double[21];
        for (int i = 0; i < late.length; i++) {
            Quendrix.setAnalysisTimeLimit(limit);
            long start = System.nanoTime();
            if (Quendrix.makeAnalysis(TEXT) != 0) throw new IllegalStateException("not stopped");
            late[i] = (System.nanoTime() - start) / 1e6 - limit;
        }
        Quendrix.setAnalysisTimeLimit(0);
        Arrays.sort(late);
        System.out.printf(Locale.ROOT, "RESULT stop limit_ms=%d median_ms=%.2f max_ms=%.2f%n", limit,
                late[late.length / 2], late[late.length - 1]);
    }

    /** A 1 GB text in a JVM whose heap holds little more than the text. */
    static void big() throws Exception {
        String text = bigText(1L << 30);
        long start = System.nanoTime();
        long extraKb = libraryPeakExtraKb(text);
        double millis = (System.nanoTime() - start) / 1e6;
        System.out.printf(Locale.ROOT, "RESULT big ms=%.0f peak_extra_kb=%d bytes=%d heap_mb=%d%n", millis, extraKb,
                Files.size(CWD.resolve(IN)), Runtime.getRuntime().maxMemory() >> 20);
    }

    // --- instances -----------------------------------------------------------

    static void instances(String analyser) throws Exception {
        String commandLine = analyser + " copy -i " + IN + " -o " + OUT + " -e " + ERR;
        configure(commandLine);
        Path folder = Files.createDirectories(CWD.resolve("instance"));
        try (org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder)
                .commandLine(commandLine).build()) {
            Map<String, Contender> contenders = new LinkedHashMap<>();
            contenders.put("static", timedOnly(() -> {
                if (Quendrix.makeAnalysis(TEXT) != 1) throw new IllegalStateException("run failed");
                drainLibrary();
            }));
            contenders.put("instance", timedOnly(() -> {
                if (instance.analyse(TEXT).lines().size() != 3) throw new IllegalStateException("run failed");
            }));
            Map<String, Double> medians = measure(contenders, 3, 15, 40);
            print("instances", " state_bytes=" + instanceStateBytes() + " close_max_ms="
                    + String.format(Locale.ROOT, "%.2f", closeLatencyMs(analyser)), medians, 1e3);
        }
    }

    /** How long after close() from another thread a run in progress ends: the most of 21. */
    static double closeLatencyMs(String analyser) throws Exception {
        double most = 0;
        Path folder = Files.createDirectories(CWD.resolve("closed"));
        for (int i = 0; i < 21; i++) {
            org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder)
                    .commandLine(analyser + " sleep 600000 -i " + IN + " -o " + OUT + " -e " + ERR).build();
            Thread running = new Thread(() -> {
                try {
                    instance.analyse(TEXT);
                } catch (org.quendrix.AnalysisException expected) {
                    // CLOSED
                }
            });
            running.start();
            Thread.sleep(50);
            long start = System.nanoTime();
            instance.close();
            running.join();
            most = Math.max(most, (System.nanoTime() - start) / 1e6);
        }
        return most;
    }

    /** Texts per second through T threads, each with an instance of its own. */
    /** T threads that share one instance of concurrency T. */
    static double sharedThroughput(String commandLine, int threads, int texts) throws Exception {
        Path folder = Files.createDirectories(CWD.resolve("shared"));
        try (org.quendrix.Analyser analyser = org.quendrix.Analyser.builder().folder(folder).concurrency(threads)
                .commandLine(commandLine).build()) {
            return inThreads(threads, texts, t -> {
                if (analyser.analyse(TEXT).lines().size() != 3) throw new IllegalStateException("run failed");
            });
        }
    }

    static double instanceThroughput(String commandLine, int threads, int texts) throws Exception {
        List<org.quendrix.Analyser> analysers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Path folder = Files.createDirectories(CWD.resolve("instance-" + t));
            analysers.add(org.quendrix.Analyser.builder().folder(folder).commandLine(commandLine).build());
        }
        try {
            return inThreads(threads, texts, t -> {
                if (analysers.get(t).analyse(TEXT).lines().size() != 3) throw new IllegalStateException("run failed");
            });
        } finally {
            for (org.quendrix.Analyser analyser : analysers) analyser.close();
        }
    }

    /** The same through a pool of T threads with ProcessBuilder, a new folder for each text. */
    static double processBuilderThroughput(List<String> words, int threads, int texts) throws Exception {
        java.util.concurrent.atomic.AtomicLong next = new java.util.concurrent.atomic.AtomicLong();
        return inThreads(threads, texts, t -> {
            Path folder = Files.createDirectory(CWD.resolve("text-" + next.getAndIncrement()));
            Files.write(folder.resolve(IN), framed(TEXT));
            Process process = new ProcessBuilder(words).directory(folder.toFile()).inheritIO().start();
            process.waitFor();
            List<String> lines = Files.readAllLines(folder.resolve(OUT), StandardCharsets.ISO_8859_1);
            if (lines.size() != 3) throw new IllegalStateException("run failed");
            Files.deleteIfExists(folder.resolve(IN));
            Files.deleteIfExists(folder.resolve(OUT));
            Files.deleteIfExists(folder.resolve(ERR));
            Files.delete(folder);
        });
    }

    interface ThreadWork {
        void run(int thread) throws Exception;
    }

    /** Runs texts of work spread over threads, each thread its share in turn; texts per second. */
    /** Whether inThreads runs its work on virtual threads (JDK 21 and later) in place of a pool. */
    static boolean virtualThreads;

    static double inThreads(int threads, int texts, ThreadWork work) throws Exception {
        java.util.concurrent.ExecutorService pool = virtualThreads
                ? (java.util.concurrent.ExecutorService) java.util.concurrent.Executors.class
                        .getMethod("newVirtualThreadPerTaskExecutor").invoke(null)
                : java.util.concurrent.Executors.newFixedThreadPool(threads);
        try {
            java.util.concurrent.CountDownLatch start = new java.util.concurrent.CountDownLatch(1);
            List<java.util.concurrent.Future<Void>> done = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                int thread = t;
                done.add(pool.submit(() -> {
                    start.await();
                    for (int i = thread; i < texts; i += threads) work.run(thread);
                    return null;
                }));
            }
            long begin = System.nanoTime();
            start.countDown();
            for (java.util.concurrent.Future<Void> each : done) each.get();
            return texts / ((System.nanoTime() - begin) / 1e9);
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * 8 runs per core at once, each thread with an instance of its own: on
     * virtual threads, on platform threads, and a ProcessBuilder pool on
     * virtual threads (texts/s).
     */
    static void virtual(String analyser, int sleepMs) throws Exception {
        String commandLine = analyser + " copy-after " + sleepMs + " -i " + IN + " -o " + OUT + " -e " + ERR;
        List<String> words = List.of(commandLine.split("[ \t]+"));
        int threads = 8 * Runtime.getRuntime().availableProcessors();
        int texts = 20 * threads;
        double[] onVirtual = new double[3];
        double[] onPlatform = new double[3];
        double[] poolOnVirtual = new double[3];
        for (int round = -1; round < 3; round++) {  // a warm-up, then the median of three
            virtualThreads = true;
            double v = instanceThroughput(commandLine, threads, texts);
            double pv = processBuilderThroughput(words, threads, texts);
            virtualThreads = false;
            double p = instanceThroughput(commandLine, threads, texts);
            if (round < 0) continue;
            onVirtual[round] = v;
            poolOnVirtual[round] = pv;
            onPlatform[round] = p;
        }
        Arrays.sort(onVirtual);
        Arrays.sort(onPlatform);
        Arrays.sort(poolOnVirtual);
        System.out.println(String.format(Locale.ROOT,
                "RESULT virtual sleep_ms=%d threads=%d on_virtual=%.1f on_platform=%.1f pool_virtual=%.1f java=%s", sleepMs,
                threads, onVirtual[1], onPlatform[1], poolOnVirtual[1], Runtime.version()));
    }

    /**
     * 1,000 analyseAsync runs in progress at once (one instance of that
     * concurrency, an analyser that sleeps 2 s): the threads that they add
     * to the JVM at their peak.
     */
    static void async(String analyser) throws Exception {
        int runs = 1000;
        java.lang.management.ThreadMXBean threads = java.lang.management.ManagementFactory.getThreadMXBean();
        Path folder = Files.createDirectories(CWD.resolve("async"));
        try (org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder).concurrency(runs)
                .commandLine(analyser + " copy-after 2000 -i " + IN + " -o " + OUT + " -e " + ERR).build()) {
            instance.analyse(TEXT);
            int before = threads.getThreadCount();
            List<java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult>> all = new ArrayList<>();
            long begin = System.nanoTime();
            for (int i = 0; i < runs; i++) all.add(instance.analyseAsync(TEXT));
            int peak = before;
            while (all.stream().anyMatch(f -> !f.isDone())) {
                peak = Math.max(peak, threads.getThreadCount());
                Thread.sleep(20);
            }
            double seconds = (System.nanoTime() - begin) / 1e9;
            for (java.util.concurrent.CompletableFuture<org.quendrix.AnalysisResult> each : all) {
                if (each.get().lines().size() != 3) throw new IllegalStateException("run failed");
            }
            System.out.println(String.format(Locale.ROOT, "RESULT async runs=%d added_threads=%d seconds=%.2f", runs,
                    peak - before, seconds));
        }
    }

    static void throughput(String analyser, int sleepMs) throws Exception {
        String commandLine = analyser + (sleepMs > 0 ? " copy-after " + sleepMs : " copy") + " -i " + IN + " -o " + OUT
                + " -e " + ERR;
        List<String> words = List.of(commandLine.split("[ \t]+"));
        StringBuilder line = new StringBuilder("RESULT throughput sleep_ms=" + sleepMs);
        for (int threads : sleepMs > 0 ? new int[] {1, 2, 4, 8} : new int[] {8}) {
            int texts = sleepMs > 0 ? 25 * threads : 4000;
            // A warm-up of each, then the median of five.
            instanceThroughput(commandLine, threads, texts / 5);
            processBuilderThroughput(words, threads, texts / 5);
            sharedThroughput(commandLine, threads, texts / 5);
            double[] instances = new double[5];
            double[] pool = new double[5];
            double[] shared = new double[5];
            for (int round = 0; round < 5; round++) {
                instances[round] = instanceThroughput(commandLine, threads, texts);
                pool[round] = processBuilderThroughput(words, threads, texts);
                shared[round] = sharedThroughput(commandLine, threads, texts);
            }
            Arrays.sort(instances);
            Arrays.sort(pool);
            Arrays.sort(shared);
            line.append(String.format(Locale.ROOT, " instances_%d=%.1f pool_%d=%.1f shared_%d=%.1f", threads,
                    instances[2], threads, pool[2], threads, shared[2]));
        }
        System.out.println(line);
    }

    // --- in flight -----------------------------------------------------------

    /**
     * N runs in flight at once with the copy analyser: one instance of
     * concurrency(N) that is handed a new analyseAsync run as each ends,
     * against N threads that each run the C floor's cycle (its own posix_spawn
     * and wait, in this JVM, with the instance's descriptors held as they are
     * in use), in turns of five rounds, medians of texts per second.
     */
    static void inflight(String analyser, int runs) throws Exception {
        Path folder = Files.createDirectories(CWD.resolve("inflight"));
        Files.createDirectories(CWD.resolve("floor"));
        int texts = 20 * runs;
        byte[] text = TEXT.getBytes(StandardCharsets.ISO_8859_1);
        double[] library = new double[5];
        double[] floor = new double[5];
        try (org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder).concurrency(runs)
                .commandLine(analyser + " copy -i " + IN + " -o " + OUT + " -e " + ERR).build()) {
            for (int round = -1; round < 5; round++) {
                double lib = asyncThroughput(instance, runs, texts);
                double flo = floorThroughput(analyser, text, runs, texts);
                if (round >= 0) {
                    library[round] = lib;
                    floor[round] = flo;
                }
            }
        }
        Arrays.sort(library);
        Arrays.sort(floor);
        System.out.println(String.format(Locale.ROOT, "RESULT inflight runs=%d library=%.1f floor=%.1f", runs,
                library[2], floor[2]));
    }

    /** Texts per second of analyseAsync with runs in flight, a new one as each ends. */
    static double asyncThroughput(org.quendrix.Analyser instance, int runs, int texts) throws Exception {
        java.util.concurrent.atomic.AtomicInteger started = new java.util.concurrent.atomic.AtomicInteger();
        java.util.concurrent.CountDownLatch ended = new java.util.concurrent.CountDownLatch(texts);
        java.util.concurrent.atomic.AtomicReference<Throwable> failed = new java.util.concurrent.atomic.AtomicReference<>();
        Runnable[] next = new Runnable[1];
        next[0] = () -> {
            if (started.getAndIncrement() >= texts) return;
            instance.analyseAsync(TEXT).whenComplete((result, failure) -> {
                if (failure != null) failed.compareAndSet(null, failure);
                else if (result.lines().size() != 3) failed.compareAndSet(null, new IllegalStateException("run failed"));
                ended.countDown();
                next[0].run();
            });
        };
        long begin = System.nanoTime();
        for (int i = 0; i < runs; i++) next[0].run();
        ended.await();
        double seconds = (System.nanoTime() - begin) / 1e9;
        if (failed.get() != null) throw new IllegalStateException(failed.get());
        return texts / seconds;
    }

    /** Texts per second of the C floor's cycle on runs threads, files of their own. */
    static double floorThroughput(String analyser, byte[] text, int runs, int texts) throws Exception {
        java.util.concurrent.atomic.AtomicInteger left = new java.util.concurrent.atomic.AtomicInteger(texts);
        java.util.concurrent.atomic.AtomicReference<Throwable> failed = new java.util.concurrent.atomic.AtomicReference<>();
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < runs; i++) {
            String in = "floor/in-" + i, out = "floor/out-" + i, err = "floor/err-" + i;
            String commandLine = analyser + " copy -i " + in + " -o " + out + " -e " + err;
            threads.add(new Thread(() -> {
                while (left.getAndDecrement() > 0) {
                    if (floorCycle(text, commandLine, in, out, err, false) != 3) {
                        failed.compareAndSet(null, new IllegalStateException("floor failed"));
                    }
                }
            }, "floor-" + i));
        }
        long begin = System.nanoTime();
        for (Thread thread : threads) thread.start();
        for (Thread thread : threads) thread.join();
        double seconds = (System.nanoTime() - begin) / 1e9;
        if (failed.get() != null) throw new IllegalStateException(failed.get());
        return texts / seconds;
    }

    // --- memory ------------------------------------------------------------

    static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    static long heapKb() {
        for (int i = 0; i < 3; i++) System.gc();
        Runtime runtime = Runtime.getRuntime();
        return (runtime.totalMemory() - runtime.freeMemory()) / 1024;
    }

    static void memory(String analyser, int concurrency) throws Exception {
        String commandLine = analyser + " copy -i " + IN + " -o " + OUT + " -e " + ERR;
        Path folder = Files.createDirectories(CWD.resolve("memory"));
        // The library loaded and the JIT warm (an instance of the same made
        // and closed), so that only the instance is counted.
        for (int round = 0; round < 3; round++) {
            try (org.quendrix.Analyser warm = org.quendrix.Analyser.builder().folder(folder)
                    .commandLine(commandLine).concurrency(concurrency).build()) {
                warm.analyse(TEXT);
            }
        }
        long heap = heapKb();
        long resident = residentKb();
        try (org.quendrix.Analyser instance = org.quendrix.Analyser.builder().folder(folder)
                .commandLine(commandLine).concurrency(concurrency).build()) {
            if (instance.analyse(TEXT).lines().size() != 3) throw new IllegalStateException("run failed");
            long heapAfter = heapKb();
            long residentAfter = residentKb();
            System.out.printf(Locale.ROOT, "RESULT memory concurrency=%d resident_kb=%d heap_kb=%d%n", concurrency,
                    residentAfter - resident, heapAfter - heap);
        }
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "cycle" -> cycle(args[1], args[2]);
            case "lines" -> lines(args[1]);
            case "input" -> input();
            case "big" -> big();
            case "stop" -> stop(args[1]);
            case "instances" -> instances(args[1]);
            case "throughput" -> throughput(args[1], Integer.parseInt(args[2]));
            case "virtual" -> virtual(args[1], Integer.parseInt(args[2]));
            case "async" -> async(args[1]);
            case "output" -> output();
            case "inflight" -> inflight(args[1], Integer.parseInt(args[2]));
            case "memory" -> memory(args[1], Integer.parseInt(args[2]));
            default -> throw new IllegalArgumentException("unknown mode " + args[0]);
        }
        Quendrix.finalAnalysis();
    }
}
