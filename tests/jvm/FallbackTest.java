import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.quendrix.Analyser;

/**
 * Where the keeper cannot start, the JVM starts its analysers itself, and
 * still never signals a process by a number that another may have taken:
 * in a pid namespace whose memory files may not be run (vm.memfd_noexec=2),
 * by a JVM that loads the library from a folder that others may write, so
 * that the keeper's program may not be run from a file beside it either,
 * with SIGCHLD ignored, so that the kernel reaps each analyser at its end.
 */
@Timeout(value = 240, unit = TimeUnit.SECONDS)
class FallbackTest {
    @TempDir Path root;

    /**
     * Forbids running memory files in the namespace, then starts the peer
     * (the rest of its words, given the FIFO) while a crowd takes, for each
     * number that an analyser writes into the FIFO just before its end, the
     * next process number of the namespace with a bystander, which is that
     * number once the kernel has reaped it. After the peer's end: which
     * bystander is gone, what the peer said, and "checked N took T" (N
     * bystanders, T of them on an analyser's number).
     */
    static final String NAMESPACE_SCRIPT = String.join("\n",
            "out=$1",
            "shift",
            "echo 2 >/proc/sys/vm/memfd_noexec || { echo 'memory files stay runnable' >&2; exit 1; }",
            "keep=$out/bystanders",
            ": >\"$keep\"",
            ": >\"$out/took\"",
            "mkfifo \"$out/freed\"",
            "(",
            // The sanitizer's runtime, preloaded for the peer, is not for these tools.
            "  unset LD_PRELOAD",
            "  exec 3<>\"$out/freed\"",
            "  while read -r pid <&3; do",
            "    [ \"$pid\" != done ] || break",
            "    echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid",
            "    sleep 300 &",
            "    echo $! >>\"$keep\"",
            "    [ $! -ne \"$pid\" ] || echo $! >>\"$out/took\"",
            "  done",
            ") &",
            "crowd=$!",
            "\"$@\" \"$out/freed\" 2>\"$out/peer.err\" >\"$out/peer.out\"",
            "echo \"peer ended $?\" >&2",
            "unset LD_PRELOAD",
            "echo done >\"$out/freed\"",
            "wait $crowd",
            "for pid in $(cat \"$keep\"); do kill -0 $pid 2>/dev/null || echo \"bystander $pid is gone\" >&2; done",
            "grep -v '^WARNING:' \"$out/peer.err\" >&2",
            "echo start failures $(grep -c 'CreateProcess failed' \"$out/peer.out\") >&2",
            "echo checked $(wc -l <\"$keep\") took $(wc -l <\"$out/took\") >&2",
            "");

    /** With the one waiter of every run, and with a thread that waits for each. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"-Dquendrix.threadPerRun=false", "-Dquendrix.threadPerRun=true"})
    void runsEndedAtTheirLimitsOrCancelledNeverSignalAnotherProcess(String waits) throws Exception {
        assumeTrue(!Suite.EMULATED, "under qemu-user the kernel's pid namespace is not the emulated JVM's to test");
        assumeTrue(HostEndTest.namespacesAvailable(), "needs root and pid namespaces");
        assumeTrue(Files.exists(Path.of("/proc/sys/vm/memfd_noexec")), "needs vm.memfd_noexec (Linux 6.3)");
        Path out = Files.createDirectories(root.resolve("out"));
        Path tmpdir = Files.createDirectories(root.resolve("tmp"));
        Path script = Files.writeString(root.resolve("namespace.sh"), NAMESPACE_SCRIPT);
        int runs = 800;
        List<String> command = new ArrayList<>(List.of("unshare", "--pid", "--fork", "--mount-proc", "/bin/sh",
                script.toString(), out.toString(), Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", waits, "-Djava.library.path=" + HostEndTest.libraryInOpenFolder(root),
                "-Dquendrix.useSystemLibrary=true", "-Djava.io.tmpdir=" + tmpdir, "-cp",
                HostEndTest.codeSource(FallbackPeer.class) + File.pathSeparator + HostEndTest.codeSource(Analyser.class),
                "FallbackPeer", String.valueOf(runs)));
        Process peer = new ProcessBuilder(command).directory(root.toFile())
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(root.resolve("said").toFile()).start();
        assertTrue(peer.waitFor(200, TimeUnit.SECONDS), "the namespace ended");
        List<String> said = Files.readAllLines(root.resolve("said"), StandardCharsets.UTF_8);
        assertEquals(0, peer.exitValue(), said.toString());
        assertTrue(said.contains("peer ended 0"), "the JVM ended by itself: " + said);
        for (String line : said) assertTrue(!line.startsWith("bystander"), "no bystander is signalled: " + said);
        assertTrue(said.contains("done"), said.toString());
        // The keeper's absence, with its cause, said once.
        List<String> logged = new ArrayList<>();
        for (String line : said) if (line.startsWith("logged: ")) logged.add(line);
        assertEquals(1, logged.size(), said.toString());
        assertTrue(logged.get(0).startsWith("logged: WARNING ") && logged.get(0).contains("memory file")
                && logged.get(0).contains("others may write"), logged.get(0));
        // Every run came to an end of its own kind: none failed to start or wait.
        String outcomes = said.stream().filter(line -> line.startsWith("outcomes: ")).findFirst().orElse("");
        Matcher kinds = Pattern.compile("(\\w[\\w ]*)=(\\d+)").matcher(outcomes);
        int counted = 0;
        while (kinds.find()) {
            assertTrue(List.of("done", "TIME_LIMIT", "cancelled", "INTERRUPTED", "static done", "static stopped")
                    .contains(kinds.group(1)), outcomes);
            counted += Integer.parseInt(kinds.group(2));
        }
        assertEquals(runs + runs / 4, counted, outcomes);
        assertTrue(said.contains("start failures 0"), "no static run failed to start: " + said);
        Matcher checked = Pattern.compile("checked (\\d+) took (\\d+)").matcher(String.join("\n", said));
        assertTrue(checked.find(), said.toString());
        assertTrue(Integer.parseInt(checked.group(2)) > 0, "bystanders took the numbers of ended analysers: " + said);
    }
}
