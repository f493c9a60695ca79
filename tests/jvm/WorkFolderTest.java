import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * Processes that share one work folder: the work files are guarded across
 * processes, so that a run either gives 1 with its own lines or 0 with a
 * message, and never hands back another process's lines. The other
 * processes are JVMs of their own (WorkFolderPeer), started in this JVM's
 * current folder with its command line and library path.
 */
@Timeout(300) // a guard against a hang, not a speed goal
class WorkFolderTest {
    static final String BUSY = "Input file in use by another process: \"in.txt\"";

    @BeforeEach
    void configure() throws IOException {
        Files.writeString(Suite.CWD.resolve("trelk.ini"), Suite.FIXTURE + " echo -i in.txt -o out.txt -e err.txt\n");
        Quendrix.initAnalysis();
    }

    @AfterEach
    void leaveNothingBehind() throws IOException {
        while (Quendrix.getAnalysisResult() != null) {
            // drains an output left half read, which releases the work files
        }
        Files.deleteIfExists(Suite.CWD.resolve("trelk.ini"));
    }

    /** A peer JVM in this folder; its standard output and error are collected apart. */
    static final class Peer {
        final Process process;
        final StringBuilder out = new StringBuilder();
        final List<String> err = new ArrayList<>();
        final Thread outReader;
        final Thread errReader;

        Peer(String... args) throws IOException {
            this(List.of(), System.getProperty("java.library.path"), args);
        }

        /**
         * A peer started by the words of before, which end with the command
         * that starts it, loading the library from libraryPath.
         */
        Peer(List<String> before, String libraryPath, String... args) throws IOException {
            List<String> command = new ArrayList<>(before);
            command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
            command.add("-Xcheck:jni");
            command.add("-Djava.library.path=" + libraryPath);
            command.add("-cp");
            command.add(codeSource(WorkFolderPeer.class) + java.io.File.pathSeparator + codeSource(Quendrix.class));
            command.add("WorkFolderPeer");
            command.addAll(List.of(args));
            process = new ProcessBuilder(command).directory(Suite.CWD.toFile()).start();
            outReader = collect(new BufferedReader(new InputStreamReader(process.getInputStream(),
                    StandardCharsets.ISO_8859_1)), line -> out.append(line).append('\n'));
            errReader = collect(new BufferedReader(new InputStreamReader(process.getErrorStream(),
                    StandardCharsets.ISO_8859_1)), err::add);
        }

        /** The jar (or folder) that holds a class: the peer's, and the library's host class's. */
        static String codeSource(Class<?> type) {
            try {
                return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
            } catch (java.net.URISyntaxException e) {
                throw new AssertionError(e);
            }
        }

        interface LineSink {
            void take(String line);
        }

        static Thread collect(BufferedReader reader, LineSink sink) {
            Thread thread = new Thread(() -> {
                try {
                    for (String line; (line = reader.readLine()) != null; ) {
                        synchronized (sink) {
                            sink.take(line);
                        }
                    }
                } catch (IOException ended) {
                    // the peer is gone
                }
            });
            thread.setDaemon(true);
            thread.start();
            return thread;
        }

        /** Waits until the peer's standard error holds line. */
        void awaitLine(String line) throws InterruptedException {
            while (!errLines().contains(line)) {
                assertTrue(process.isAlive(), "the peer ended before it said " + line + ": " + errLines());
                Thread.sleep(10);
            }
        }

        List<String> errLines() {
            synchronized (err) {
                return new ArrayList<>(err);
            }
        }

        /** Waits for the peer's end and for all it printed; its exit code. */
        int finish() throws InterruptedException {
            assertTrue(process.waitFor(240, TimeUnit.SECONDS), "the peer ended");
            outReader.join();
            errReader.join();
            return process.exitValue();
        }

        /** The last line of its standard error, which holds its summary. */
        String summary() {
            List<String> lines = errLines();
            return lines.isEmpty() ? "" : lines.get(lines.size() - 1);
        }

        long busyMessages() {
            return out.toString().lines().filter(BUSY::equals).count();
        }
    }

    static int field(String summary, String name) {
        Matcher m = Pattern.compile(name + "=(\\d+)").matcher(summary);
        assertTrue(m.find(), summary);
        return Integer.parseInt(m.group(1));
    }

    /**
     * However the two JVMs' starts fall on a loaded machine, each goes on
     * past its texts until one of them has found the folder busy, so that
     * they always meet.
     */
    @Test
    void twoProcessesInOneFolderNeverReadEachOthersTexts() throws Exception {
        int runs = 200;
        Path met = Suite.CWD.resolve("met.mark");
        Files.deleteIfExists(met);
        Peer first = new Peer("runs", "alpha", String.valueOf(runs), met.toString());
        Peer second = new Peer("runs", "beta", String.valueOf(runs), met.toString());
        for (Peer peer : List.of(first, second)) {
            assertEquals(0, peer.finish(), peer.errLines().toString());
            String summary = peer.summary();
            System.out.println("peer: " + summary);
            assertEquals(0, field(summary, "foreign"), peer.errLines().toString());
            // every text got through in the end
            assertTrue(field(summary, "texts") >= runs, summary);
            assertEquals(field(summary, "texts"), field(summary, "ok"), summary);
            // every run that gave 0 said why, naming the input file
            assertEquals(field(summary, "busy"), peer.busyMessages(), peer.out.toString());
        }
        assertTrue(first.busyMessages() + second.busyMessages() > 0, "the two processes met");
        Files.delete(met);
        for (String name : List.of("in.txt", "out.txt", "err.txt")) {
            assertTrue(!Files.exists(Suite.CWD.resolve(name)), name + " left behind");
        }
    }

    @Test
    void aHolderKilledWithSigkillFreesTheFolderAtOnce() throws Exception {
        Peer holder = new Peer("hold");
        holder.awaitLine("held");
        assertEquals(0, Quendrix.makeAnalysis("mine\n"));
        assertEquals(null, Quendrix.getAnalysisResult());
        holder.process.destroyForcibly();
        holder.finish();
        assertEquals(1, Quendrix.makeAnalysis("mine\n"));
        assertEquals(List.of("mine\n"), Suite.drain());
    }

    @Test
    void anOutputNotReadToItsEndKeepsTheFolderUntilItIsRead() throws Exception {
        assertEquals(1, Quendrix.makeAnalysis("mine\nmine too\n"));
        assertEquals("mine\n", Quendrix.getAnalysisResult());
        Peer refused = new Peer("try");
        assertEquals(0, refused.finish());
        assertEquals("result=0 lines=", refused.summary());
        assertEquals(1, refused.busyMessages(), refused.out.toString());
        // This process's next run keeps the folder too, until its output is read.
        assertEquals(1, Quendrix.makeAnalysis("mine again\nmine again too\n"));
        assertEquals("mine again\n", Quendrix.getAnalysisResult());
        Peer stillRefused = new Peer("try");
        assertEquals(0, stillRefused.finish());
        assertEquals("result=0 lines=", stillRefused.summary());
        assertEquals(List.of("mine again too\n"), Suite.drain());
        Peer served = new Peer("try");
        assertEquals(0, served.finish());
        assertEquals("result=1 lines=peer's line\\n", served.summary());
    }

    /** Sets this folder's command line to the fixture in mode, for peers and this JVM alike. */
    static void useFixture(String mode) throws IOException {
        Files.writeString(Suite.CWD.resolve("trelk.ini"), Suite.FIXTURE + " " + mode + " -i in.txt -o out.txt -e err.txt\n");
        Quendrix.initAnalysis();
    }

    static long[] familyOf(Path pids) throws Exception {
        while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
        return java.util.Arrays.stream(Files.readString(pids).trim().split(" ")).mapToLong(Long::parseLong).toArray();
    }

    /** Each process of the family ends (a minute at most: a bound against a hang on a loaded machine). */
    static void assertEnded(long[] family) throws Exception {
        for (long pid : family) {
            java.util.Optional<ProcessHandle> process = ProcessHandle.of(pid);
            if (process.isPresent()) {
                try {
                    process.get().onExit().get(60, TimeUnit.SECONDS);
                } catch (java.util.concurrent.TimeoutException e) {
                    process.get().destroyForcibly();
                    throw new AssertionError("process " + pid + " outlived its run");
                }
            }
        }
    }

    static void kill(long[] family) {
        for (long pid : family) ProcessHandle.of(pid).ifPresent(ProcessHandle::destroyForcibly);
    }

    /**
     * The first process of a pid namespace where no keeper can start (its
     * memory files may not be run, and the host's library is in a folder that
     * others may write), so that nothing ends a killed host's
     * analyser: starts the host (the rest of its words), waits until its
     * analyser's family has written its numbers to $out/pids, kills the
     * host and says "killed" on stderr; once the file $out/go is there, kills
     * the family and says "ended" once both are gone.
     */
    static final String NO_KEEPER_SCRIPT = String.join("\n",
            "out=$1",
            "shift",
            "echo 2 >/proc/sys/vm/memfd_noexec || { echo 'memory files stay runnable' >&2; exit 1; }",
            "\"$@\" &",
            "host=$!",
            // The sanitizer's runtime, preloaded for the host, is not for these tools.
            "unset LD_PRELOAD",
            "await() {",
            "  tries=0",
            "  until eval \"$1\"; do",
            "    tries=$((tries + 1))",
            "    if [ $tries -gt 3000 ]; then echo \"never: $1\" >&2; exit 1; fi",
            "    sleep 0.1",
            "  done",
            "}",
            "await 'grep -qx \"[0-9]* [0-9]*\" \"$out/pids\" 2>/dev/null'",
            "kill -KILL $host",
            "wait $host 2>/dev/null",
            "echo killed >&2",
            "await '[ -e \"$out/go\" ]'",
            "read -r parent child <\"$out/pids\"",
            "kill -KILL $parent $child",
            "await '! kill -0 $parent 2>/dev/null && ! kill -0 $child 2>/dev/null'",
            "echo ended >&2",
            "");

    /**
     * A host killed while its analyser runs, where nothing ends that
     * analyser (no keeper could start: the host loads the library from a
     * folder that others may write, and memory files may not be run): the
     * analyser, and its child, hold the folder until they end.
     */
    @Test
    void aHostKilledWhileItsAnalyserRunsLeavesTheFolderGuardedUntilTheAnalyserEnds(@TempDir Path out)
            throws Exception {
        assumeTrue(!Suite.EMULATED, "under qemu-user the kernel's pid namespace is not the emulated JVM's to test");
        assumeTrue(HostEndTest.namespacesAvailable(), "needs root and pid namespaces");
        assumeTrue(Files.exists(Path.of("/proc/sys/vm/memfd_noexec")), "needs vm.memfd_noexec (Linux 6.3)");
        Path script = Files.writeString(out.resolve("no-keeper.sh"), NO_KEEPER_SCRIPT);
        useFixture("family " + out.resolve("pids"));
        Path library = HostEndTest.libraryInOpenFolder(out);
        Peer host = new Peer(List.of("unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", script.toString(),
                out.toString()), library.toString(), "run");
        boolean ended = false;
        try {
            host.awaitLine("killed");
            // The dead host's analyser, and its child, still hold the folder.
            useFixture("echo");
            assertEquals(0, Quendrix.makeAnalysis("mine\n"));
            assertEquals(null, Quendrix.getAnalysisResult());
            Files.createFile(out.resolve("go"));
            host.awaitLine("ended");
            ended = true;
        } finally {
            // The namespace ends with its first process, and all in it.
            if (!ended) host.process.destroyForcibly();
        }
        assertEquals(0, host.finish(), host.errLines().toString());
        assertEquals(1, Quendrix.makeAnalysis("mine\n"));
        assertEquals(List.of("mine\n"), Suite.drain());
        Files.deleteIfExists(Suite.CWD.resolve("out.txt"));
    }

    @ParameterizedTest(name = "time limit {0}")
    @ValueSource(strings = {"0", "600000"})
    void aHostKilledTakesItsAnalyserAndAllItStartedWithIt(String limit) throws Exception {
        // What the analyser started stays below the keeper only as its subreaper.
        assumeTrue(!Suite.EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        Path pids = Suite.CWD.resolve("pids.txt");
        Files.deleteIfExists(pids);
        useFixture("family " + pids);
        Peer host = new Peer("run", limit);
        long[] family = familyOf(pids);
        try {
            host.process.destroyForcibly();
            assertEnded(family);
        } finally {
            kill(family);
        }
        host.finish();
        Files.deleteIfExists(pids);
        for (String name : List.of("in.txt", "out.txt")) Files.deleteIfExists(Suite.CWD.resolve(name));
    }

    @Test
    void anAnalyserThatRemovesItsInputKeepsTheFolderGuarded() throws Exception {
        Path marker = Suite.CWD.resolve("vanished.mark");
        useFixture("vanish " + marker);
        Peer host = new Peer("run");
        while (!Files.exists(marker)) Thread.sleep(5);
        assertFalse(Files.exists(Suite.CWD.resolve("in.txt")), "the analyser removed its input");
        useFixture("echo");
        assertEquals(0, Quendrix.makeAnalysis("mine\n"), "the folder is still the other run's");
        assertEquals(null, Quendrix.getAnalysisResult());
        Files.delete(marker);
        assertEquals(0, host.finish());
        assertEquals(1, Quendrix.makeAnalysis("mine\n"));
        assertEquals(List.of("mine\n"), Suite.drain());
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"INT", "TERM"})
    void aJvmEndedBySigintOrSigtermEndsItsAnalyserAndRemovesItsOutput(String signal) throws Exception {
        Path pids = Suite.CWD.resolve("pids.txt");
        useFixture("family " + pids);
        Peer host = new Peer("run", "600000");
        long[] family = familyOf(pids);
        assertTrue(Files.exists(Suite.CWD.resolve("out.txt")), "the analyser began its output");
        try {
            // The shell's own kill: a minimal system has no kill program.
            Process sent = new ProcessBuilder("sh", "-c", "kill -" + signal + " \"$0\"",
                    String.valueOf(host.process.pid())).start();
            assertEquals(0, sent.waitFor());
            assertTrue(host.process.waitFor(60, TimeUnit.SECONDS), "the JVM ended");
            assertEnded(family);
        } finally {
            host.process.destroyForcibly();
            kill(family);
        }
        host.finish();
        assertFalse(Files.exists(Suite.CWD.resolve("out.txt")), "what the stopped analyser wrote is removed");
        Files.deleteIfExists(pids);
        Files.deleteIfExists(Suite.CWD.resolve("in.txt"));
    }
}
