import static org.junit.jupiter.api.Assertions.assertEquals;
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
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.quendrix.Analyser;

/**
 * The keeper's faults, each in a pid namespace of its own (KeeperPeer, with
 * a script as the namespace's first process that signals the keeper): a
 * keeper that dies takes its analysers with it and fails their runs, and the
 * next run has a new one; a start that fails for want of descriptors does
 * not turn the keeper off; a stopped keeper holds no build, close, limit or
 * end of the JVM.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
class KeeperTest {
    @TempDir Path root;

    /**
     * The namespace's first process: HostEndTest's start of the peer (the
     * rest of its words, its stderr in $out/peer.err, awaitWord and
     * awaitQuiet); gone tells whether a process has ended (or is a zombie),
     * and awaitNoKeeper waits until no keeper is left.
     */
    static final String START = String.join("\n",
            "out=$1",
            "shift",
            HostEndTest.NAMESPACE_START,
            "gone() {",
            "  state=$(ps -o stat= -p \"$1\" 2>/dev/null)",
            "  case $state in ''|Z*) return 0 ;; *) return 1 ;; esac",
            "}",
            "keepers() { pgrep -x quendrix-keeper; }",
            // Waits until no keeper is left (a minute at most).
            "awaitNoKeeper() {",
            "  tries=0",
            "  while keepers >/dev/null; do tries=$((tries + 1)); [ $tries -lt 600 ] || return 1; sleep 0.1; done",
            "}",
            "");

    /** Kills the keeper during a run: the run fails, its analyser is gone, the next run works. */
    static final String KILLED_SCRIPT = START + String.join("\n",
            "awaitWord running",
            "read -r analyser child <\"$out/pids\"",
            "pkill -KILL -x quendrix-keeper || { echo 'no keeper' >&2; exit 1; }",
            "wait $peer",
            "echo \"peer $?\" >&2",
            "gone $analyser || echo \"analyser $analyser is left\" >&2",
            "kill -KILL $child 2>/dev/null",
            "cat \"$out/peer.err\" >&2",
            "");

    /**
     * Kills what the keeper made of its own while it is idle, then the
     * keeper itself, lets the peer run after each, and at the end kills the
     * peer: what it left running ends, and the keeper that was killed was
     * reaped.
     */
    static final String IDLE_SCRIPT = START + String.join("\n",
            "awaitWord ready",
            "first=$(keepers | head -n 1)",
            "for k in $(keepers); do pkill -KILL -P $k -x quendrix-keeper; done",
            ": >\"$out/go\"",
            "awaitWord again",
            // Killed while idle: gone before the next run (one that starts
            // while it dies is a run in progress, and fails).
            "for k in $(keepers); do kill -KILL $k; until gone $k; do sleep 0.05; done; done",
            ": >\"$out/go2\"",
            "awaitWord running",
            "[ ! -e /proc/$first ] || echo \"keeper $first is not reaped\" >&2",
            "read -r analyser child <\"$out/pids\"",
            "kill -KILL $peer",
            "wait $peer 2>/dev/null",
            "awaitNoKeeper || echo 'the keeper outlived the peer' >&2",
            "for pid in $analyser $child; do gone $pid || echo \"$pid outlived the peer\" >&2; done",
            "kill -KILL $child 2>/dev/null",
            "grep '^right' \"$out/peer.err\" >&2",
            "echo checked >&2",
            "");

    /** The peer's first keeper start meets a full descriptor table; at its later death nothing it ran is left. */
    static final String EMFILE_SCRIPT = START + String.join("\n",
            "awaitWord running",
            "read -r analyser child <\"$out/pids\"",
            "kill -KILL $peer",
            "wait $peer 2>/dev/null",
            "awaitNoKeeper || echo 'the keeper outlived the peer' >&2",
            "for pid in $analyser $child; do gone $pid || echo \"$pid outlived the peer\" >&2; done",
            "kill -KILL $analyser $child 2>/dev/null",
            "grep '^first' \"$out/peer.err\" >&2",
            "echo checked >&2",
            "");

    /** Lets the peer run and says what it said. */
    static final String RUN_SCRIPT = START + String.join("\n",
            "wait $peer",
            "echo \"peer $?\" >&2",
            "cat \"$out/peer.err\" >&2",
            "");

    /**
     * Lets the peer run with few process numbers in the namespace (its
     * pid_max, Linux 6.14 and later), so that it can take every thread.
     */
    static final String THREADS_SCRIPT = String.join("\n",
            "echo 400 >/proc/sys/kernel/pid_max 2>/dev/null || { echo 'no pid_max of its own' >&2; exit 0; }",
            "") + RUN_SCRIPT;

    /** Memory files may not be run in the namespace: at the peer's death nothing it ran is left. */
    static final String MEMFD_SCRIPT = String.join("\n",
            "echo 2 >/proc/sys/vm/memfd_noexec 2>/dev/null",
            "[ \"$(cat /proc/sys/vm/memfd_noexec 2>/dev/null)\" = 2 ] || { echo 'no memfd_noexec' >&2; exit 0; }",
            "") + EMFILE_SCRIPT.replace("grep '^first' \"$out/peer.err\" >&2\n", "");

    /**
     * Stops the keeper once the peer is ready, lets the peer go on, times
     * its end after it says "exiting", then lets the keeper go on: it ends
     * what the peer left and ends itself.
     */
    static final String STOPPED_SCRIPT = START + String.join("\n",
            "awaitWord ready",
            "pkill -STOP -x quendrix-keeper || { echo 'no keeper' >&2; exit 1; }",
            ": >\"$out/go\"",
            "awaitWord exiting",
            "before=$(date +%s%N)",
            "wait $peer",
            "echo \"exit $(( ($(date +%s%N) - before) / 1000000 ))\" >&2",
            "pkill -CONT -x quendrix-keeper",
            "awaitNoKeeper || echo 'the keeper outlived the peer' >&2",
            "ps -e -o pid=,args= | while read -r pid args; do",
            "  case $args in *sleep\\ 600000*) echo \"left: $pid $args\" >&2 ;; esac",
            "done",
            "grep -v '^exiting$\\|^ready$' \"$out/peer.err\" >&2",
            "");

    /** Runs KeeperPeer MODE in a pid namespace whose first process runs script: what the script said. */
    List<String> inNamespace(String script, String mode, String... more) throws Exception {
        return inNamespace(true, script, mode, more);
    }

    /** The same, with the namespace's own /proc, or with the one of the host (mountProc false). */
    List<String> inNamespace(boolean mountProc, String script, String mode, String... more) throws Exception {
        Path out = Files.createDirectories(root.resolve("out"));
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Path file = Files.writeString(root.resolve(mode + ".sh"), script);
        // Should the test end first, the namespace ends with unshare.
        List<String> command = new ArrayList<>(List.of("unshare", "--pid", "--fork", "--kill-child"));
        if (mountProc) command.add("--mount-proc");
        command.addAll(List.of("/bin/sh", file.toString(), out.toString()));
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-Dquendrix.useSystemLibrary=true");
        command.add("-Dquendrix.fixture=" + Suite.FIXTURE);
        command.add("-Dquendrix.emulated=" + Suite.EMULATED);
        command.add("-Djava.io.tmpdir=" + tmpdir);
        command.add("-cp");
        command.add(HostEndTest.codeSource(KeeperPeer.class) + java.io.File.pathSeparator
                + HostEndTest.codeSource(Analyser.class));
        command.add("KeeperPeer");
        command.add(mode);
        command.add(out.toString());
        command.addAll(List.of(more));
        Process process = new ProcessBuilder(command).directory(root.toFile())
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        List<String> said = java.util.Collections.synchronizedList(new ArrayList<>());
        Thread reader = new Thread(() -> {
            try (BufferedReader lines = new BufferedReader(new InputStreamReader(process.getErrorStream(),
                    StandardCharsets.UTF_8))) {
                for (String line; (line = lines.readLine()) != null; ) {
                    if (!line.isEmpty() && !line.startsWith("WARNING:")) said.add(line);
                }
            } catch (IOException ended) {
                // the namespace is gone
            }
        });
        reader.setDaemon(true);
        reader.start();
        if (!process.waitFor(240, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("the namespace did not end: " + said);
        }
        reader.join(TimeUnit.SECONDS.toMillis(60));
        assertEquals(0, process.exitValue(), said.toString());
        try (Stream<Path> left = Files.list(tmpdir)) {
            assertEquals(List.of(), left.map(Path::toString).collect(Collectors.toList()),
                    "no private folder is left: " + said);
        }
        return new ArrayList<>(said);
    }

    static void assumeNamespaces() throws Exception {
        assumeTrue(HostEndTest.namespacesAvailable(), "needs root and pid namespaces");
    }

    static long millisecondsOf(List<String> said, String word) {
        for (String line : said) {
            if (line.startsWith(word + " ")) return Long.parseLong(line.substring(line.lastIndexOf(' ') + 1));
        }
        throw new AssertionError("no " + word + ": " + said);
    }

    @Test
    void aKeeperKilledDuringARunFailsTheRunTakesItsAnalyserAndTheNextRunHasANewOne() throws Exception {
        assumeNamespaces();
        List<String> said = inNamespace(KILLED_SCRIPT, "killed");
        assertEquals("peer 0", said.get(0), said.toString());
        assertTrue(said.contains("running"), said.toString());
        String outcome = said.stream().filter(line -> line.startsWith("failed ") || line.startsWith("done "))
                .findFirst().orElse("none");
        assertTrue(outcome.startsWith("failed START: ") && outcome.contains("library's helper process"),
                "the run whose end nobody saw fails: " + said);
        assertTrue(said.contains("next [after]"), said.toString());
        assertTrue(said.stream().noneMatch(line -> line.startsWith("analyser ")), said.toString());
    }

    /**
     * No run fails but those in progress when the keeper went, and those
     * for that reason alone: never for a descriptor closed under another
     * thread.
     */
    @Test
    void aKeeperKilledTwiceDuringThousandsOfRunsFailsOnlyTheRunsItHeld() throws Exception {
        assumeNamespaces();
        int runs = Suite.EMULATED ? 200 : 2000;
        List<String> said = inNamespace(RUN_SCRIPT, "restart", String.valueOf(runs));
        assertEquals(4, said.size(), said.toString());
        assertEquals("peer 0", said.get(0), said.toString());
        assertEquals("other 0", said.get(3), said.toString());
        int right = Integer.parseInt(said.get(1).substring("right ".length()));
        int gone = Integer.parseInt(said.get(2).substring("gone ".length()));
        assertEquals(runs, right + gone, said.toString());
        // At each kill the 8 in progress, and those that a dying keeper
        // still took, as a slow machine has them.
        assertTrue(gone <= 40, "only the runs in progress at each kill fail: " + said);
    }

    /**
     * With the /proc of the host's pid namespace, whose numbers are not the
     * namespace's, the keeper reads no list of children: what the analyser
     * left behind is not ended (nor waited for), and no other number is
     * signalled.
     */
    @Test
    void withTheProcOfAnotherNamespaceARunThatLeftAChildEndsAtOnce() throws Exception {
        assumeNamespaces();
        assumeTrue(!Suite.EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        List<String> said = inNamespace(false, RUN_SCRIPT, "abandon");
        assertEquals(2, said.size(), said.toString());
        assertEquals("peer 0", said.get(0), said.toString());
        assertTrue(said.get(1).startsWith("result [abandoned] "), said.toString());
        assertTrue(millisecondsOf(said, "result") < 10000, said.toString());
    }

    /** A run that the library can make no thread for fails, and its future completes; the next run works. */
    @Test
    void theLibrarysThreadsFailingToStartFailTheRunsThatNeedThem() throws Exception {
        assumeNamespaces();
        List<String> said = inNamespace(THREADS_SCRIPT, "threads");
        assumeTrue(!said.equals(List.of("no pid_max of its own")), "the kernel has no pid_max of a pid namespace's own");
        assertEquals("peer 0", said.get(0), said.toString());
        assertTrue(said.contains("completed 4 of 4"), said.toString());
        assertTrue(said.contains("after [after]"), said.toString());
    }

    @Test
    void aKeeperKilledWhileIdleIsStartedAnewReapedAndKnowsTheFoldersToRemove() throws Exception {
        assumeNamespaces();
        List<String> said = inNamespace(IDLE_SCRIPT, "idle");
        assertEquals(List.of("right 3", "right 3", "checked"), said);
    }

    @Test
    void aKeeperStartThatMeetsAFullDescriptorTableIsTriedAgainAtTheNextRun() throws Exception {
        assumeNamespaces();
        assumeTrue(!Suite.EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        List<String> said = inNamespace(EMFILE_SCRIPT, "emfile");
        assertEquals(2, said.size(), said.toString());
        assertTrue(said.get(0).startsWith("first "), said.toString());
        assertEquals("checked", said.get(1), said.toString());
    }

    @Test
    void whereMemoryFilesMayNotBeRunTheKeeperStartsFromAFileBesideTheLibrary() throws Exception {
        assumeNamespaces();
        assumeTrue(!Suite.EMULATED, "qemu-user 7.2 passes no PR_SET_CHILD_SUBREAPER on");
        List<String> said = inNamespace(MEMFD_SCRIPT, "family");
        assumeTrue(!said.equals(List.of("no memfd_noexec")), "the kernel has no vm.memfd_noexec of a pid namespace's own");
        assertEquals(List.of("checked"), said);
    }

    @Test
    void aStoppedKeeperHoldsNoBuildCloseLimitOrEndOfTheJvm() throws Exception {
        assumeNamespaces();
        List<String> said = inNamespace(STOPPED_SCRIPT, "stopped");
        // Each would have waited 30 s for the keeper, or for ever.
        assertTrue(millisecondsOf(said, "cycles") < 20000, said.toString());
        assertTrue(said.stream().anyMatch(line -> line.startsWith("limit TIME_LIMIT ")), said.toString());
        assertTrue(millisecondsOf(said, "limit") < 10000, said.toString());
        assertTrue(said.stream().anyMatch(line -> line.startsWith("close CLOSED ")), said.toString());
        assertTrue(millisecondsOf(said, "close") < 10000, said.toString());
        assertTrue(said.stream().anyMatch(line -> line.startsWith("limited TIME_LIMIT ")), said.toString());
        assertTrue(millisecondsOf(said, "limited") < 15000, said.toString());
        assertTrue(said.stream().anyMatch(line -> line.startsWith("starved CLOSED ")), said.toString());
        assertTrue(millisecondsOf(said, "starved") < 10000, said.toString());
        assertTrue(millisecondsOf(said, "exit") < 20000, said.toString());
        assertTrue(said.stream().noneMatch(line -> line.startsWith("left: ") || line.startsWith("the keeper")),
                said.toString());
    }
}
