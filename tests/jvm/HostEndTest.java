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
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.quendrix.Analyser;

/**
 * Nothing of a run outlives the JVM that made it, however that JVM ends:
 * each case is a JVM of its own (AnalyserPeer), ended as a host would be.
 */
@Timeout(value = 240, unit = TimeUnit.SECONDS)
class HostEndTest {
    @TempDir Path root;

    /** A peer JVM with java.io.tmpdir of its own; what it prints on stderr is collected. */
    final class Peer {
        final Process process;
        final List<String> err = new ArrayList<>();
        final Thread reader;

        Peer(Path tmpdir, List<String> before, Map<String, String> environment, String... args) throws IOException {
            List<String> command = new ArrayList<>(before);
            command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
            command.add("-Xcheck:jni");
            command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
            command.add("-Dquendrix.useSystemLibrary=true");
            command.add("-Dquendrix.fixture=" + Suite.FIXTURE);
            command.add("-Dquendrix.emulated=" + Suite.EMULATED);
            command.add("-Djava.io.tmpdir=" + tmpdir);
            command.add("-cp");
            command.add(codeSource(AnalyserPeer.class) + java.io.File.pathSeparator + codeSource(Analyser.class));
            command.add("AnalyserPeer");
            command.addAll(List.of(args));
            ProcessBuilder builder = new ProcessBuilder(command).directory(root.toFile())
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD);
            builder.environment().putAll(environment);
            process = builder.start();
            BufferedReader lines = new BufferedReader(new InputStreamReader(process.getErrorStream(),
                    StandardCharsets.UTF_8));
            reader = new Thread(() -> {
                try {
                    for (String line; (line = lines.readLine()) != null; ) {
                        // The JVM's own warnings (native access from JDK 24
                        // on, a java.io.tmpdir it cannot name) are not the peer's.
                        if (line.isEmpty() || line.startsWith("WARNING:")) continue;
                        synchronized (err) {
                            err.add(line);
                        }
                    }
                } catch (IOException ended) {
                    // the peer is gone
                }
            });
            reader.setDaemon(true);
            reader.start();
        }

        List<String> lines() {
            synchronized (err) {
                return new ArrayList<>(err);
            }
        }

        void awaitLine(String line) throws InterruptedException {
            while (!lines().contains(line)) {
                assertTrue(process.isAlive(), "the peer ended before it said " + line + ": " + lines());
                Thread.sleep(10);
            }
        }

        /**
         * Waits for its end and what it printed. The end of its standard
         * error is waited for a minute at most: a process that it started
         * and that still holds it is for the case's own checks to find, not
         * for this wait to hang on.
         */
        List<String> finish() throws InterruptedException {
            assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the peer ended");
            reader.join(TimeUnit.SECONDS.toMillis(60));
            return lines();
        }
    }

    static String codeSource(Class<?> type) {
        try {
            return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (java.net.URISyntaxException e) {
            throw new AssertionError(e);
        }
    }

    Peer families(Path tmpdir, String limit) throws Exception {
        Peer peer = new Peer(tmpdir, List.of(), Map.of(), "families", "2", root.resolve("pids").toString(), limit);
        peer.awaitLine("running");
        return peer;
    }

    /** The processes of both families, as the fixture wrote them. */
    long[] familyMembers() throws IOException {
        List<Long> pids = new ArrayList<>();
        for (int k = 0; k < 2; k++) {
            for (String pid : Files.readString(root.resolve("pids-" + k)).trim().split(" ")) pids.add(Long.parseLong(pid));
        }
        return pids.stream().mapToLong(Long::longValue).toArray();
    }

    static List<String> names(Path folder) throws IOException {
        try (Stream<Path> entries = Files.list(folder)) {
            return entries.map(path -> path.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"INT", "TERM"})
    void anOrderlyEndStopsEveryRunAndLeavesNothingInTheTemporaryFolder(String signal) throws Exception {
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Peer peer = families(tmpdir, "0");
        long[] family = familyMembers();
        try {
            Process sent = new ProcessBuilder("sh", "-c", "kill -" + signal + " \"$0\"",
                    String.valueOf(peer.process.pid())).start();
            assertEquals(0, sent.waitFor());
            peer.finish();
            WorkFolderTest.assertEnded(family);
        } finally {
            WorkFolderTest.kill(family);
            peer.process.destroyForcibly();
        }
        assertEquals(List.of(), names(tmpdir), "no private folder, and so no text, is left");
    }

    @ParameterizedTest(name = "time limit {0}")
    @ValueSource(strings = {"0", "600000"})
    void aKilledJvmTakesEveryAnalyserAndAllItStartedWithIt(String limit) throws Exception {
        Peer peer = families(Files.createDirectories(root.resolve("tmp")), limit);
        long[] family = familyMembers();
        try {
            peer.process.destroyForcibly();
            peer.finish();
            WorkFolderTest.assertEnded(family);
        } finally {
            WorkFolderTest.kill(family);
        }
    }

    @Test
    void systemExitFromAConsumerWithAHookThatClosesTheAnalyserEndsTheJvm() throws Exception {
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Peer peer = new Peer(tmpdir, List.of(), Map.of(), "exit");
        List<String> said = peer.finish();
        assertEquals(7, peer.process.exitValue(), said.toString());
        assertEquals(List.of(), names(tmpdir));
    }

    /** As an ordinary user: root may remove what its owner may not write. */
    @Test
    void closeRemovesWhatTheAnalyserLeftThatItsOwnerMayNotWrite() throws Exception {
        assumeTrue("root".equals(System.getProperty("user.name")), "needs root to run a JVM as nobody");
        assumeTrue(Files.isExecutable(Path.of("/usr/bin/setpriv")), "needs setpriv");
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        assertEquals(0, new ProcessBuilder("chown", "nobody:nogroup", tmpdir.toString(), root.toString())
                .inheritIO().start().waitFor());
        Peer peer = new Peer(tmpdir, List.of("/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                "--clear-groups"), Map.of(), "leave");
        List<String> said = peer.finish();
        assertEquals(0, peer.process.exitValue(), said.toString());
        assertEquals("closed", said.get(said.size() - 1), said.toString());
        assertFalse(Files.exists(Path.of(said.get(0))), "the private folder is gone: " + said);
        assertEquals(List.of(), names(tmpdir));
    }

    @Test
    void aFailedBuildAndACloseRemoveTheirFoldersWhenNoDescriptorIsLeft() throws Exception {
        assumeTrue(Files.isExecutable(Path.of("/usr/bin/prlimit")), "needs prlimit");
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Peer peer = new Peer(tmpdir, List.of("/usr/bin/prlimit", "--nofile=256"), Map.of(), "exhausted");
        List<String> said = peer.finish();
        assertEquals(List.of("second refused", "left:"), said);
        assertEquals(List.of(), names(tmpdir));
    }

    @Test
    void aTemporaryFolderThatTheSystemCannotNameIsAnIOExceptionThatNamesIt() throws Exception {
        Path tmpdir;
        try {
            tmpdir = Files.createDirectories(root.resolve("wörk"));
        } catch (java.nio.file.InvalidPathException unnamable) {
            throw new org.opentest4j.TestAbortedException("this JVM's own encoding cannot name the folder either");
        }
        Peer peer = new Peer(tmpdir, List.of(), Map.of("LC_ALL", "C"), "build");
        List<String> said = peer.finish();
        assertEquals(1, said.size(), said.toString());
        assertTrue(said.get(0).startsWith("refused: java.io.IOException: java.io.tmpdir cannot be named"), said.get(0));
        assertEquals(List.of(), names(tmpdir));
    }

    /**
     * The start of a pid namespace's first process: starts the peer (the
     * rest of its words) with its stderr in $out/peer.err, made before the
     * peer starts so that every read finds it; awaitWord waits (a few
     * minutes at most) until the peer has said its argument there;
     * awaitQuiet waits (a minute at most) until nothing is left in the
     * namespace but its first process, the numbers listed in the file $1
     * and ps itself, and leaves the last listing in $out/left. A process
     * that has ended and that this shell, their parent once its own has
     * gone, has not reaped yet counts as left until the next command's
     * wait reaps it.
     */
    static final String NAMESPACE_START = String.join("\n",
            ": >\"$out/peer.err\"",
            "\"$@\" 2>>\"$out/peer.err\" &",
            "peer=$!",
            // The sanitizer's runtime, preloaded for the peer, is not for these tools.
            "unset LD_PRELOAD",
            "awaitWord() {",
            "  tries=0",
            "  until grep -qx \"$1\" \"$out/peer.err\"; do",
            "    tries=$((tries + 1))",
            "    if [ $tries -gt 3000 ] || ! kill -0 $peer 2>/dev/null; then cat \"$out/peer.err\" >&2; exit 1; fi",
            "    sleep 0.1",
            "  done",
            "}",
            "awaitQuiet() {",
            "  tries=0",
            "  while :; do",
            "    ps -e -o pid=,args= >\"$out/left\"",
            "    quiet=1",
            "    while read -r pid args; do",
            "      [ \"$pid\" -eq 1 ] || grep -qx \"$pid\" \"$1\" || case $args in ps\\ *) ;; *) quiet=0 ;; esac",
            "    done <\"$out/left\"",
            "    tries=$((tries + 1))",
            "    if [ $quiet -eq 1 ] || [ $tries -gt 600 ]; then return 0; fi",
            "    sleep 0.1",
            "  done",
            "}",
            "");

    /**
     * The end: once the namespace is quiet (or a minute has passed), says
     * on stderr what is left in it but its first process and the numbers
     * listed in $keep.
     */
    static final String NAMESPACE_LEFT = String.join("\n",
            "awaitQuiet \"$keep\"",
            "while read -r pid args; do",
            "  [ \"$pid\" -eq 1 ] || grep -qx \"$pid\" \"$keep\" || case $args in ps\\ *) ;; *) echo \"left: $pid $args\" >&2 ;; esac",
            "done <\"$out/left\"",
            "");

    /**
     * Waits for the peer's "running", makes bystanders take the numbers of
     * the runs that ended, ends the peer by SIGNAL, and once nothing of the
     * peer's is left in the namespace (its keeper ends last) says on
     * stderr which bystander is gone and what else is left, then "checked"
     * and the number of bystanders that took an ended run's number.
     */
    static final String NAMESPACE_SCRIPT = String.join("\n",
            "out=$1 signal=$2",
            "shift 2",
            NAMESPACE_START,
            "awaitWord running",
            // Every bystander, and those of them that took an ended run's number.
            "keep=$out/bystanders took=$out/took",
            ": >\"$keep\"",
            ": >\"$took\"",
            "for pid in $(cat \"$out/ended\"); do",
            "  echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid",
            "  sleep 300 &",
            "  echo $! >>\"$keep\"",
            "  [ $! -ne $pid ] || echo $! >>\"$took\"",
            "done",
            "kill -$signal $peer",
            "wait $peer 2>/dev/null",
            NAMESPACE_LEFT,
            "for pid in $(cat \"$keep\"); do kill -0 $pid 2>/dev/null || echo \"bystander $pid is gone\" >&2; done",
            "echo checked $(wc -l <\"$took\") >&2",
            "");

    /**
     * Stops the keepers once the peer is "ready", lets it start a run, kills
     * it while the start waits for the stopped keepers, lets them go on, and
     * once nothing but this shell is left (or a minute has passed) says
     * what is left, then "checked". The checks hold however far the start
     * got before the kill; the moment's pause only makes it likely that the
     * request is in the keepers' hands.
     */
    static final String HELD_START_SCRIPT = String.join("\n",
            "out=$1",
            "shift",
            NAMESPACE_START,
            "awaitWord ready",
            "pkill -STOP -x quendrix-keeper || { echo 'no keeper' >&2; exit 1; }",
            ": >\"$out/go\"",
            "awaitWord starting",
            "sleep 0.5",
            "kill -KILL $peer",
            "wait $peer 2>/dev/null",
            "pkill -CONT -x quendrix-keeper",
            "keep=/dev/null",
            NAMESPACE_LEFT,
            "echo checked >&2",
            "");

    /** The JVM killed while its start is held: the analyser that its keeper starts after it ends with it. */
    @Test
    void aJvmKilledWhileItsStartIsHeldLeavesNothing() throws Exception {
        assumeTrue(namespacesAvailable(), "needs root and pid namespaces");
        Path out = Files.createDirectories(root.resolve("out"));
        Path script = Files.writeString(root.resolve("held.sh"), HELD_START_SCRIPT);
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Peer peer = new Peer(tmpdir, List.of("unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", script.toString(),
                out.toString()), Map.of(), "held", out.toString());
        List<String> said = peer.finish();
        assertEquals(0, peer.process.exitValue(), said.toString());
        assertEquals(List.of("checked"), said);
        assertEquals(List.of(), names(tmpdir), "no private folder is left");
    }

    /** In a pid namespace of its own, as it signals its keepers. */
    @Test
    void keepersStoppedForSecondsDuringThousandsOfRunsChangeNoResult() throws Exception {
        assumeTrue(namespacesAvailable(), "needs root and pid namespaces");
        int runs = Suite.EMULATED ? 200 : 2000;
        Peer peer = new Peer(Files.createDirectories(root.resolve("tmp")),
                List.of("unshare", "--pid", "--fork", "--mount-proc"), Map.of(), "starved", String.valueOf(runs));
        List<String> said = peer.finish();
        assertEquals(0, peer.process.exitValue(), said.toString());
        assertEquals(List.of("right " + runs), said);
    }

    /**
     * A folder in root that others may write, holding a copy of the library
     * (from java.library.path) for a peer to load: the keeper's program may
     * not be run from a file beside it, so that where memory files may not
     * be run either (vm.memfd_noexec=2) no keeper can start.
     */
    static Path libraryInOpenFolder(Path root) throws IOException {
        Path open = Files.createDirectories(root.resolve("open-library"));
        Files.setPosixFilePermissions(open, java.nio.file.attribute.PosixFilePermissions.fromString("rwxrwxrwx"));
        String name = System.mapLibraryName("Quendrix");
        for (String folder : System.getProperty("java.library.path").split(java.io.File.pathSeparator)) {
            Path library = Path.of(folder, name);
            if (!Files.isRegularFile(library)) continue;
            Files.copy(library, open.resolve(name), java.nio.file.StandardCopyOption.REPLACE_EXISTING);
            return open;
        }
        throw new AssertionError("no " + name + " on java.library.path");
    }

    static boolean namespacesAvailable() throws Exception {
        if (!"root".equals(System.getProperty("user.name"))) return false;
        Process probe = new ProcessBuilder("unshare", "--pid", "--fork", "--mount-proc", "true")
                .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        return probe.waitFor(60, TimeUnit.SECONDS) && probe.exitValue() == 0;
    }

    /**
     * In a pid namespace of its own, so that a stray signal reaches nothing
     * outside: processes that took the numbers of ended runs are never
     * signalled, and when the JVM ends, orderly or killed, with runs in
     * progress, nothing that it started is left, however far it went
     * (another session, a timeout's group), nor any private folder.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"KILL 2", "TERM 2", "KILL 256", "KILL 2 sigchld-ignored"})
    void noBystanderIsSignalledAndNothingOutlivesTheJvm(String signalAndFamilies) throws Exception {
        assumeTrue(!Suite.EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        assumeTrue(namespacesAvailable(), "needs root and pid namespaces");
        String[] words = signalAndFamilies.split(" ");
        int families = Integer.parseInt(words[1]);
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Path out = Files.createDirectories(root.resolve("out"));
        Path script = root.resolve("namespace.sh");
        Files.writeString(script, NAMESPACE_SCRIPT);
        Peer peer = new Peer(tmpdir, List.of("unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", script.toString(),
                out.toString(), words[0]), Map.of(), "crowd", out.toString(), "300", String.valueOf(families),
                words.length > 2 ? words[2] : "");
        List<String> said = peer.finish();
        assertEquals(0, peer.process.exitValue(), said.toString());
        assertEquals(1, said.size(), said.toString());
        assertTrue(said.get(0).startsWith("checked "), said.toString());
        assertTrue(Integer.parseInt(said.get(0).substring("checked ".length()).trim()) > 0,
                "some bystanders took the numbers of ended runs: " + said);
        assertEquals(List.of(), names(tmpdir), "no private folder, and so no text, is left");
        assertEquals(List.of(), names(out.resolve("user")), "no work file is left in the user's folder");
    }
}
