import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.time.Duration;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.quendrix.AnalysisException;
import org.quendrix.AnalysisException.Reason;
import org.quendrix.Analyser;

/**
 * Work files that are not what they seem, in both APIs: FIFOs and devices
 * never hold a run, and links that another user planted in a folder that
 * others may write lead no read or write of the library's elsewhere.
 */
class HostileFilesTest {
    static final String FILES = " -i in.txt -o out.txt -e err.txt";
    /** However the files stand, no call may wait longer than this. */
    static final Duration BOUND = Duration.ofSeconds(30);

    @TempDir Path root;
    Path folder;

    @BeforeEach
    void makeFolder() throws IOException {
        folder = Files.createDirectories(root.resolve("work"));
    }

    @AfterEach
    void leaveTheCurrentFolderEmpty() throws IOException {
        while (Quendrix.getAnalysisResult() != null) {
            // drains what a case left
        }
        for (String name : List.of("trelk.ini", "in.txt", "out.txt", "err.txt")) Files.deleteIfExists(Suite.CWD.resolve(name));
    }

    static void makeFifo(Path path) throws Exception {
        assertEquals(0, new ProcessBuilder("mkfifo", path.toString()).inheritIO().start().waitFor());
    }

    // --- FIFOs and devices --------------------------------------------------------

    static Stream<Arguments> fifos() {
        return Stream.of(
                Arguments.of("an input file that is a FIFO", true, Suite.FIXTURE + " copy" + FILES, 0, Reason.INPUT),
                Arguments.of("an output that the analyser leaves as a FIFO", false,
                        Suite.FIXTURE + " fifo out.txt" + FILES, 0, Reason.OUTPUT),
                Arguments.of("the same under a time limit", false, Suite.FIXTURE + " fifo out.txt" + FILES, 500,
                        Reason.OUTPUT));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fifos")
    void aWorkFileThatIsAFifoFailsTheRunAtOnce(String shows, boolean inputFifo, String command, int limit,
            Reason reason) throws Exception {
        if (inputFifo) makeFifo(folder.resolve("in.txt"));
        try (Analyser analyser = Analyser.builder().folder(folder).commandLine(command)
                .timeLimit(Duration.ofMillis(limit)).build()) {
            AnalysisException failure = assertThrows(AnalysisException.class,
                    () -> assertTimeoutPreemptively(BOUND, () -> analyser.analyse("x")));
            assertEquals(reason, failure.reason(), shows + ": " + failure.getMessage());
            assertTrue(failure.getMessage().contains("not a regular file"), failure.getMessage());
        }
        assertTrue(Files.exists(folder.resolve(inputFifo ? "in.txt" : "out.txt"), LinkOption.NOFOLLOW_LINKS),
                "a FIFO is never removed");
        // The static API, in the current folder, alike.
        if (inputFifo) makeFifo(Suite.CWD.resolve("in.txt"));
        Suite.configure(command);
        assertTimeoutPreemptively(BOUND, () -> {
            assertEquals(inputFifo ? 0 : 1, Quendrix.makeAnalysis("x"), shows);
            assertEquals(null, Quendrix.getAnalysisResult(), shows);
        });
        Files.delete(Suite.CWD.resolve(inputFifo ? "in.txt" : "out.txt"));
    }

    @Test
    void aTrelkIniThatIsAFifoCountsAsAbsent() throws Exception {
        makeFifo(folder.resolve("trelk.ini"));
        makeFifo(Suite.CWD.resolve("trelk.ini"));
        assertTimeoutPreemptively(BOUND, () -> {
            try (Analyser analyser = Analyser.builder().folder(folder).build()) {
                assertEquals("zurevoro -r07 -ib -e err.txt -i in.txt -o out.txt", analyser.commandLine());
            }
            assertEquals(0, Quendrix.initAnalysis());
        });
    }

    @Test
    void anErrorFileThatIsADeviceIsNoError() throws IOException {
        try (Analyser analyser = Analyser.builder().folder(folder)
                .commandLine(Suite.FIXTURE + " copy -i in.txt -o out.txt -e /dev/null").build()) {
            assertEquals(List.of("<text>", "x", "</text>"), analyser.analyse("x").lines());
        }
        assertTrue(Files.exists(Path.of("/dev/null")));
    }

    // --- links in a folder that others may write ----------------------------------

    /** A folder that everybody may write, as /tmp, and a file of this user's outside it. */
    Path shared;
    Path victim;

    void plant(String name, Path target, boolean theirs) throws IOException {
        Path link = Files.createSymbolicLink(shared.resolve(name), target);
        if (!theirs) return;
        UserPrincipal nobody = link.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        Files.getFileAttributeView(link, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).setOwner(nobody);
    }

    void makeShared() throws IOException {
        assumeTrue("root".equals(System.getProperty("user.name")), "links of another user need root");
        shared = Files.createDirectories(root.resolve("shared"));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        victim = Files.writeString(root.resolve("victim"), "kept\n");
    }

    /** A work file through a link of another user: the file itself, or a folder on its way (sub/). */
    static Stream<Arguments> plantedLinks() {
        return Stream.of(
                Arguments.of("in.txt", Reason.INPUT),
                Arguments.of("out.txt", Reason.OUTPUT),
                Arguments.of("err.txt", Reason.OUTPUT),
                Arguments.of("sub/in.txt", Reason.INPUT),
                Arguments.of("sub/out.txt", Reason.OUTPUT),
                Arguments.of("sub/err.txt", Reason.OUTPUT));
    }

    @ParameterizedTest(name = "{0} a link of another user")
    @MethodSource("plantedLinks")
    void aLinkOfAnotherUserFailsTheRunBeforeAnythingIsWrittenOrStarted(String name, Reason reason) throws Exception {
        makeShared();
        boolean onTheWay = name.contains("/");
        String base = name.substring(name.indexOf('/') + 1);
        // Through a folder, the victim is a file of that name in a folder of this user's.
        Path hit = victim;
        String planted = onTheWay ? "sub" : name;
        Path target = victim;
        if (onTheWay) {
            target = Files.createDirectories(root.resolve("victims"));
            hit = Files.writeString(target.resolve(base), "kept\n");
        }
        plant(planted, target, true);
        String files = FILES.replace(" " + base, " " + name);
        Path started = root.resolve("started");
        try (Analyser analyser = Analyser.builder().folder(shared)
                .commandLine(Suite.FIXTURE + " save " + started + files).build()) {
            AnalysisException failure = assertThrows(AnalysisException.class, () -> analyser.analyse("planted"));
            assertEquals(reason, failure.reason(), failure.getMessage());
            assertTrue(failure.getMessage().contains("\"" + name + "\"") && failure.getMessage()
                    .contains("a link of another user"), failure.getMessage());
        }
        assertEquals("kept\n", Files.readString(hit));
        assertFalse(Files.exists(started), "the analyser did not start");
        // The static API, on the same folder by its name.
        String in = name.endsWith("in.txt") ? name : "in.txt";
        String out = name.endsWith("out.txt") ? name : "out.txt";
        String err = name.endsWith("err.txt") ? name : "err.txt";
        Suite.configure(Suite.FIXTURE + " save " + started + " -i " + shared.resolve(in) + " -o "
                + shared.resolve(out) + " -e " + shared.resolve(err));
        if (!Files.exists(shared.resolve(planted), LinkOption.NOFOLLOW_LINKS)) plant(planted, target, true);
        assertEquals(0, Quendrix.makeAnalysis("planted"));
        assertEquals("kept\n", Files.readString(hit));
        assertFalse(Files.exists(started), "the analyser did not start");
    }

    @Test
    void aDanglingLinkOfAnotherUserMakesNoFileAndOneOfThisUserIsFollowed() throws Exception {
        makeShared();
        Path made = root.resolve("made");
        plant("in.txt", made, true);
        try (Analyser analyser = Analyser.builder().folder(shared).commandLine(Suite.FIXTURE + " copy" + FILES)
                .build()) {
            assertEquals(Reason.INPUT, assertThrows(AnalysisException.class, () -> analyser.analyse("x")).reason());
            assertFalse(Files.exists(made), "no file made outside the folder");
            Files.delete(shared.resolve("in.txt"));
            plant("in.txt", victim, false);
            assertEquals(List.of("<text>", "mine", "</text>"), analyser.analyse("mine").lines());
        }
        assertEquals("<text>\nmine\n</text>\n", Files.readString(victim), "written through the link");
        assertEquals(List.of(), Files.list(shared).map(Path::getFileName).map(Path::toString)
                .collect(java.util.stream.Collectors.toList()));
    }

    // --- the work folder, and a run's files at the JVM's death ----------------------

    /** Root's files where a link of nobody's leads: in.txt, out.txt and err.txt, each "kept". */
    Path victims() throws IOException {
        Path victims = Files.createDirectories(root.resolve("victims/inner"));
        for (Path folder : List.of(victims.getParent(), victims)) {
            Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwx------"));
            for (String name : List.of("in.txt", "out.txt", "err.txt")) Files.writeString(folder.resolve(name), "kept\n");
        }
        return victims;
    }

    static void assertKept(Path folder) throws IOException {
        for (String name : List.of("in.txt", "out.txt", "err.txt")) {
            assertEquals("kept\n", Files.readString(folder.resolve(name)), folder.resolve(name) + " untouched");
        }
    }

    /**
     * The work folder through a link in a folder that others may write: the
     * folder itself (theirs), or one on its way (theirs/inner); of another
     * user, refused at build() in the words of a work file's link; of this
     * user, followed.
     */
    @ParameterizedTest(name = "{0}, a link of another user: {1}")
    @CsvSource({"theirs, true", "theirs/inner, true", "mine/inner, false"})
    void aWorkFolderThroughALinkOfAnotherUserIsRefusedAtBuildAndNothingThereIsTouched(String name, boolean theirs)
            throws Exception {
        makeShared();
        Path victims = victims();
        String link = name.substring(0, name.indexOf('/') < 0 ? name.length() : name.indexOf('/'));
        plant(link, name.contains("/") ? victims.getParent() : victims, theirs);
        Path folder = shared.resolve(name);
        Analyser.Builder builder = Analyser.builder().folder(folder).commandLine(Suite.FIXTURE + " copy" + FILES);
        if (theirs) {
            FileSystemException refused = assertThrows(FileSystemException.class, builder::build);
            assertEquals(folder.toString(), refused.getFile());
            assertTrue(refused.getMessage().contains("a link of another user"), refused.getMessage());
            assertKept(victims);
            assertKept(victims.getParent());
            return;
        }
        try (Analyser analyser = builder.build()) {
            assertEquals(List.of("<text>", "mine", "</text>"), analyser.analyse("mine").lines());
        }
        assertFalse(Files.exists(victims.resolve("in.txt")), "a run's file, removed at its end, through the link");
    }

    /**
     * The run's files in sub/, a folder of nobody's in a folder that others
     * may write, as the run began; during the run nobody puts a link to a
     * folder of root's in its place, and the JVM is killed. Whatever removes
     * the run's files then (the library's keeper), nothing of root's goes.
     * In a pid namespace of its own, as it kills the JVM: the script waits
     * for the peer's "running", makes the swap as nobody, kills the peer
     * and waits until no other process is left, then says "checked".
     */
    static final String SWAP_SCRIPT = String.join("\n",
            "out=$1 shared=$2 victims=$3",
            "shift 3",
            "\"$@\" 2>\"$out/peer.err\" &",
            "peer=$!",
            // The sanitizer's runtime, preloaded for the peer, is not for these tools.
            "unset LD_PRELOAD",
            "tries=0",
            "until grep -qx running \"$out/peer.err\" 2>/dev/null; do",
            "  tries=$((tries + 1))",
            "  if [ $tries -gt 1200 ] || ! kill -0 $peer 2>/dev/null; then cat \"$out/peer.err\" >&2; exit 1; fi",
            "  sleep 0.1",
            "done",
            "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh -c \\",
            "  'mv \"$0/sub\" \"$0/sub.old\" && ln -s \"$1\" \"$0/sub\"' \"$shared\" \"$victims\" || exit 2",
            "kill -KILL $peer",
            "wait $peer 2>/dev/null",
            "tries=0",
            // Every process but this shell, ps itself and those ended and not yet reaped.
            "while ps -e -o pid=,stat=,args= >\"$out/left\" &&"
                    + " awk '$1 != 1 && $2 !~ /^Z/ && $3 != \"ps\"' \"$out/left\" >\"$out/others\" && [ -s \"$out/others\" ]; do",
            "  tries=$((tries + 1))",
            "  if [ $tries -gt 1200 ]; then cat \"$out/others\" >&2; exit 3; fi",
            "  sleep 0.1",
            "done",
            "echo checked >&2",
            "");

    @Test
    void aLinkPutInPlaceOfAFolderOnTheWayDuringARunIsNotFollowedWhenTheJvmDies() throws Exception {
        makeShared();
        assumeTrue(HostEndTest.namespacesAvailable(), "needs root and pid namespaces");
        assumeTrue(Files.isExecutable(Path.of("/usr/bin/setpriv")), "needs setpriv");
        // nobody reaches the shared folder.
        Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path victims = victims();
        Path sub = Files.createDirectory(shared.resolve("sub"));
        UserPrincipal nobody = root.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        Files.setOwner(sub, nobody);
        Path out = Files.createDirectories(root.resolve("out"));
        Path script = Files.writeString(root.resolve("swap.sh"), SWAP_SCRIPT);
        Path pids = out.resolve("pids");
        List<String> command = new java.util.ArrayList<>(List.of("unshare", "--pid", "--fork", "--mount-proc",
                "/bin/sh", script.toString(), out.toString(), shared.toString(), victims.toString(),
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dquendrix.useSystemLibrary=true", "-Dquendrix.fixture=" + Suite.FIXTURE,
                "-Dquendrix.emulated=" + Suite.EMULATED, "-cp", HostEndTest.codeSource(FolderPeer.class)
                        + java.io.File.pathSeparator + HostEndTest.codeSource(Analyser.class), "FolderPeer",
                shared.toString(), pids.toString(),
                Suite.FIXTURE + " family " + pids + " -i sub/in.txt -o sub/out.txt -e sub/err.txt"));
        Path saidFile = root.resolve("said");
        Process namespace = new ProcessBuilder(command).directory(root.toFile())
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(saidFile.toFile()).start();
        boolean ended = namespace.waitFor(240, java.util.concurrent.TimeUnit.SECONDS);
        if (!ended) namespace.destroyForcibly().waitFor();
        String said = Files.readString(saidFile);
        assertTrue(ended, "the namespace ended: " + said);
        assertEquals(0, namespace.exitValue(), said);
        assertTrue(said.lines().anyMatch("checked"::equals), said);
        assertTrue(Files.isSymbolicLink(sub), "nobody's link is in place");
        assertKept(victims);
    }
}
