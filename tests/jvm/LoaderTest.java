import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * The one jar as its users take it: JVMs of their own that find, check and
 * extract the jar's library into a cache folder, and load it.
 */
@Timeout(300) // a guard against a hang, not a speed goal
class LoaderTest {
    static final Path ONE_JAR = Path.of(System.getProperty("quendrix.oneJar"));
    static final Path HOST_SOURCE = Path.of(System.getProperty("quendrix.hostSource"));
    static final String HELLO = "0\tHello\n6\tbig\n10\tworld\n";
    static final boolean ROOT = "root".equals(System.getProperty("user.name"));

    @TempDir Path work;

    /** What one JVM did. */
    static final class Run {
        final int exit;
        final String out;
        final String err;

        Run(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        @Override
        public String toString() {
            return "exit " + exit + "\n" + out + err;
        }
    }

    /** Starts a JVM in a folder of its own, with a home of its own and no library path. */
    Process start(Path cwd, Map<String, String> environment, String... args) throws IOException {
        return start(cwd, environment, List.of(), args);
    }

    /** The same, its command after prefix (a command that runs the rest). */
    Process start(Path cwd, Map<String, String> environment, List<String> prefix, String... args) throws IOException {
        Files.createDirectories(cwd);
        List<String> command = new ArrayList<>(prefix);
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Duser.home=" + work.resolve("home"));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).directory(cwd.toFile());
        builder.environment().remove("XDG_CACHE_HOME");
        builder.environment().putAll(environment);
        builder.redirectOutput(cwd.resolve("stdout").toFile()).redirectError(cwd.resolve("stderr").toFile());
        return builder.start();
    }

    static Run finish(Process process, Path cwd) throws Exception {
        assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the JVM ended");
        return new Run(process.exitValue(), Files.readString(cwd.resolve("stdout"), StandardCharsets.ISO_8859_1),
                Files.readString(cwd.resolve("stderr"), StandardCharsets.ISO_8859_1));
    }

    Run run(String name, Map<String, String> environment, String... args) throws Exception {
        Path cwd = work.resolve(name);
        return finish(start(cwd, environment, args), cwd);
    }

    Run demo(String name, Path cache) throws Exception {
        return run(name, Map.of(), "-Dquendrix.tmpdir=" + cache, "-jar", ONE_JAR.toString(), "Hello big world");
    }

    /** The jar's library entry (a build's own jar carries its own platform's alone). */
    static ZipEntry libraryEntry(ZipFile jar) {
        return java.util.Collections.list(jar.entries()).stream()
                .filter(entry -> entry.getName().endsWith("/libQuendrix.so")).findFirst().orElseThrow();
    }

    /** Whether file holds the jar's library, byte for byte. */
    static boolean holdsTheJarsLibrary(Path file) throws IOException {
        try (ZipFile jar = new ZipFile(ONE_JAR.toFile())) {
            return java.util.Arrays.equals(jar.getInputStream(libraryEntry(jar)).readAllBytes(),
                    Files.readAllBytes(file));
        }
    }

    /** The library entry's CRC-32, as eight hexadecimal digits. */
    static String libraryCrc() throws IOException {
        try (ZipFile jar = new ZipFile(ONE_JAR.toFile())) {
            return String.format("%08x", libraryEntry(jar).getCrc());
        }
    }

    static List<Path> filesUnder(Path folder) throws IOException {
        try (Stream<Path> files = Files.walk(folder)) {
            return files.filter(Files::isRegularFile).collect(Collectors.toList());
        }
    }

    @Test
    void eightJvmsAtOnceOnAnEmptyCacheAllRunAndLeaveOneWholeFile() throws Exception {
        Path cache = work.resolve("cache");
        List<Process> processes = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            processes.add(start(work.resolve("jvm" + i), Map.of(), "-Dquendrix.tmpdir=" + cache, "-jar",
                    ONE_JAR.toString(), "Hello big world"));
        }
        for (int i = 0; i < 8; i++) {
            Run run = finish(processes.get(i), work.resolve("jvm" + i));
            assertEquals(0, run.exit, run.toString());
            assertEquals(HELLO, run.out);
        }
        List<Path> files = filesUnder(cache);
        assertEquals(1, files.size(), files.toString());
        assertTrue(holdsTheJarsLibrary(files.get(0)));
        assertTrue(files.get(0).getParent().getFileName().toString().endsWith("-" + libraryCrc()),
                "the path carries the version and the CRC-32: " + files.get(0));
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(cache)));

        // A corrupt cached file is replaced before the load.
        Files.write(files.get(0), new byte[] {1, 2, 3});
        Run again = demo("again", cache);
        assertEquals(0, again.exit, again.toString());
        assertTrue(holdsTheJarsLibrary(files.get(0)));
        // So is one of the same size whose bytes differ.
        byte[] bytes = Files.readAllBytes(files.get(0));
        bytes[bytes.length / 2] ^= 1;
        Files.write(files.get(0), bytes);
        Run third = demo("third", cache);
        assertEquals(0, third.exit, third.toString());
        assertTrue(holdsTheJarsLibrary(files.get(0)));
    }

    @Test
    void aRelativeCacheFolderAndAnUnpackedJarBothServe() throws Exception {
        // A cache folder named from the current one: System.load wants it absolute.
        Run relative = run("relative", Map.of(), "-Dquendrix.tmpdir=cache", "-jar", ONE_JAR.toString(),
                "Hello big world");
        assertEquals(HELLO, relative.out, relative.toString());
        assertEquals(1, filesUnder(work.resolve("relative").resolve("cache")).size());
        // Classes in a folder rather than a jar find the library and its index
        // through their class loader.
        Path unpacked = work.resolve("unpacked");
        try (ZipFile jar = new ZipFile(ONE_JAR.toFile())) {
            for (ZipEntry entry : java.util.Collections.list(jar.entries())) {
                Path target = unpacked.resolve(entry.getName());
                if (entry.isDirectory()) continue;
                Files.createDirectories(target.getParent());
                Files.copy(jar.getInputStream(entry), target);
            }
        }
        Run folder = run("folder", Map.of(), "-Dquendrix.tmpdir=" + work.resolve("folder-cache"), "-cp",
                unpacked.toString(), "org.quendrix.demo.Demo", "Hello big world");
        assertEquals(HELLO, folder.out, folder.toString());
        assertTrue(holdsTheJarsLibrary(filesUnder(work.resolve("folder-cache")).get(0)));
    }

    @Test
    void theUsersCacheComesFirstThenTheTemporaryFolder() throws Exception {
        Path xdg = work.resolve("xdg");
        Run run = run("xdg", Map.of("XDG_CACHE_HOME", xdg.toString()), "-jar", ONE_JAR.toString(), "Hello big world");
        assertEquals(0, run.exit, run.toString());
        assertEquals(1, filesUnder(xdg.resolve("quendrix")).size());
        // A cache folder that others may write is refused; the next one serves.
        Files.setPosixFilePermissions(xdg.resolve("quendrix"), PosixFilePermissions.fromString("rwxrwxrwx"));
        Path tmp = work.resolve("tmp");
        Files.createDirectories(tmp);
        Run next = run("next", Map.of("XDG_CACHE_HOME", xdg.toString()), "-Djava.io.tmpdir=" + tmp, "-jar",
                ONE_JAR.toString(), "Hello big world");
        assertEquals(0, next.exit, next.toString());
        assertEquals(1, filesUnder(tmp).size(), "loaded from java.io.tmpdir/quendrix-<user>");
    }

    @Test
    void aFolderThatOthersMayWriteIsRefusedWithAClearMessage() throws Exception {
        Path cache = work.resolve("open");
        Files.createDirectories(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwxrwx"));
        Run run = demo("open", cache);
        assertTrue(run.exit != 0, run.toString());
        assertTrue(run.err.contains("UnsatisfiedLinkError: Quendrix: no native library could be loaded (platform linux-"),
                run.err);
        assertTrue(run.err.contains("may be written by others"), run.err);
        assertTrue(run.err.contains("fix: name a private folder of your own with -Dquendrix.tmpdir=FOLDER"), run.err);
    }

    @Test
    void aFolderOfAnotherUserIsRefused() throws Exception {
        assumeTrue(ROOT, "only root can give a folder to another user");
        Path cache = work.resolve("theirs");
        Files.createDirectories(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwx------"));
        Files.setAttribute(cache, "unix:uid", 65534);
        Run run = demo("theirs", cache);
        assertTrue(run.exit != 0, run.toString());
        assertTrue(run.err.contains("belongs to another user"), run.err);
    }

    /**
     * Each JVM in a mount namespace of its own with a noexec tmpfs at
     * noexec: the mount goes with the namespace, so nothing can stay
     * mounted, whatever becomes of the JVM or of this test.
     */
    Run runOverNoexec(String name, Path noexec, Map<String, String> environment, String... args) throws Exception {
        Path cwd = work.resolve(name);
        List<String> prefix = List.of("unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o noexec,size=16m tmpfs \"$0\" && exec \"$@\"", noexec.toString());
        return finish(start(cwd, environment, prefix, args), cwd);
    }

    @Test
    void aNoexecFolderPassesToTheNextAndAloneFailsClearly() throws Exception {
        assumeTrue(ROOT, "mounting a noexec tmpfs needs root");
        Path noexec = work.resolve("noexec");
        Files.createDirectories(noexec);
        Process probe = new ProcessBuilder("unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs",
                "-o", "noexec,size=16m", "tmpfs", noexec.toString()).inheritIO().start();
        assumeTrue(probe.waitFor() == 0, "this machine lets no tmpfs be mounted in a namespace of its own");
        Path tmp = work.resolve("tmp");
        Files.createDirectories(tmp);
        Run next = runOverNoexec("pass", noexec, Map.of("XDG_CACHE_HOME", noexec.toString()), "-Djava.io.tmpdir=" + tmp,
                "-jar", ONE_JAR.toString(), "Hello big world");
        assertEquals(0, next.exit, next.toString());
        assertEquals(HELLO, next.out);
        assertEquals(1, filesUnder(tmp).size(), "loaded from java.io.tmpdir/quendrix-<user>");
        Run alone = runOverNoexec("alone", noexec, Map.of(), "-Dquendrix.tmpdir=" + noexec.resolve("cache"), "-jar",
                ONE_JAR.toString(), "Hello big world");
        assertTrue(alone.exit != 0, alone.toString());
        assertTrue(alone.err.contains("mounted noexec): name another with -Dquendrix.tmpdir=FOLDER"), alone.err);
        assertEquals(List.of(), filesUnder(noexec), "nothing was ever mounted here");
    }

    /** The one error, and never another: an ExceptionInInitializerError would hide it. */
    static void assertTheOneError(Run run, String words) {
        assertTrue(run.exit != 0, run.toString());
        assertTrue(run.err.contains("java.lang.UnsatisfiedLinkError: Quendrix: no native library could be loaded"),
                run.err);
        assertTrue(!run.err.contains("ExceptionInInitializerError"), run.err);
        assertTrue(run.err.contains(words), run.err);
    }

    @Test
    void namesThatTheJvmCannotWriteGoToTheNextFolderOrIntoTheOneError() throws Exception {
        // Under LC_ALL=C the JVM names files in ASCII alone.
        Map<String, String> ascii = Map.of("LC_ALL", "C", "XDG_CACHE_HOME", work.resolve("caché").toString());
        Path tmp = work.resolve("tmp");
        Files.createDirectories(tmp);
        Run next = run("next", ascii, "-Djava.io.tmpdir=" + tmp, "-jar", ONE_JAR.toString(), "Hello big world");
        assertEquals(0, next.exit, next.toString());
        assertEquals(HELLO, next.out);
        assertEquals(1, filesUnder(tmp).size(), "loaded from java.io.tmpdir/quendrix-<user>");
        Run library = run("library", Map.of("LC_ALL", "C"), "-Dquendrix.library=" + work.resolve("bibliothèque.so"),
                "-jar", ONE_JAR.toString(), "x");
        assertTheOneError(library, "-Dquendrix.library=");
        Run tmpdir = run("tmpdir", Map.of("LC_ALL", "C"), "-Dquendrix.tmpdir=" + work.resolve("dossier é"), "-jar",
                ONE_JAR.toString(), "x");
        assertTheOneError(tmpdir, "naming the cache folder");
    }

    @Test
    void anUnknownPlatformKeyIsNamedWithTheKeysItMayTake() throws Exception {
        Run unknown = run("unknown", Map.of(), "-Dquendrix.platform=linux-x86-64", "-jar", ONE_JAR.toString(), "x");
        assertTheOneError(unknown, "-Dquendrix.platform=linux-x86-64: no platform has that key");
        assertTrue(unknown.err.contains("name one of linux-x86_64, linux-aarch64"), unknown.err);
    }

    /** A copy of the one jar that also carries, for key, a file that no JVM loads. */
    Path jarWithAForeignLibrary(String key) throws Exception {
        Path jar = work.resolve("foreign.jar");
        byte[] foreign = "not a library for this machine\n".getBytes(StandardCharsets.US_ASCII);
        try (ZipFile from = new ZipFile(ONE_JAR.toFile());
             java.util.zip.ZipOutputStream to = new java.util.zip.ZipOutputStream(Files.newOutputStream(jar))) {
            for (ZipEntry entry : java.util.Collections.list(from.entries())) {
                byte[] bytes = from.getInputStream(entry).readAllBytes();
                to.putNextEntry(new ZipEntry(entry.getName()));
                to.write(bytes);
                to.closeEntry();
            }
            to.putNextEntry(new ZipEntry("org/quendrix/native/" + key + "/libQuendrix.so"));
            to.write(foreign);
            to.closeEntry();
        }
        return jar;
    }

    @Test
    void aLibraryThatTheJvmRefusesForThisMachineIsToldInItsOwnWordsOnce() throws Exception {
        String key = "amd64".equals(System.getProperty("os.arch")) ? "linux-aarch64" : "linux-x86_64";
        Path jar = jarWithAForeignLibrary(key);
        Run refused = run("refused", Map.of(), "-Dquendrix.platform=" + key, "-jar", jar.toString(), "x");
        assertTheOneError(refused, "not on " + key + ": leave -Dquendrix.platform out");
        assertTrue(!refused.err.contains("mounted noexec"), refused.err);
        assertEquals(1, refused.err.split("\n  loading ", -1).length - 1, "one folder tried: " + refused.err);
    }

    @Test
    void extractionsLeftByAJvmThatDiedAreRemovedOnceStale() throws Exception {
        Path cache = work.resolve("stale");
        assertEquals(0, demo("first", cache).exit);
        Path versioned = filesUnder(cache).get(0).getParent();
        Path old = Files.write(versioned.resolve(".extracting-1.tmp"), new byte[1]);
        Files.setLastModifiedTime(old, java.nio.file.attribute.FileTime.fromMillis(System.currentTimeMillis() - 7_200_000));
        Path recent = Files.write(versioned.resolve(".extracting-2.tmp"), new byte[1]);
        Run second = demo("second", cache);
        assertEquals(0, second.exit, second.toString());
        assertTrue(!Files.exists(old), "an extraction two hours old is removed");
        assertTrue(Files.exists(recent), "one that may still be going on stays");
    }

    @Test
    void theLibraryPropertiesLoadThatAndNothingElse() throws Exception {
        Path library = Path.of(System.getProperty("java.library.path"), "libQuendrix.so");
        Run named = run("named", Map.of(), "-Dquendrix.library=" + library, "-Dquendrix.tmpdir=" + work.resolve("none"),
                "-jar", ONE_JAR.toString(), "Hello big world");
        assertEquals(0, named.exit, named.toString());
        assertTrue(!Files.exists(work.resolve("none")), "nothing extracted");
        Run missing = run("missing", Map.of(), "-Dquendrix.library=/nonexistent/libQuendrix.so", "-jar",
                ONE_JAR.toString(), "x");
        assertTrue(missing.err.contains("-Dquendrix.library=/nonexistent/libQuendrix.so:"), missing.err);
        Run system = run("system", Map.of(), "-Dquendrix.useSystemLibrary=true",
                "-Djava.library.path=" + library.getParent(), "-jar", ONE_JAR.toString(), "Hello big world");
        assertEquals(HELLO, system.out, system.toString());
        Run unknown = run("unknown", Map.of(), "-Dquendrix.platform=linux-sparc", "-jar", ONE_JAR.toString(), "x");
        assertTrue(unknown.err.contains("name one of linux-x86_64, linux-aarch64"), unknown.err);
    }

    @Test
    void aHostInANamedPackageNeedsNothingButTheJar() throws Exception {
        Path classes = work.resolve("host-classes");
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        assertEquals(0, javac.run(null, null, null, "--release", "11", "-cp", ONE_JAR.toString(), "-d",
                classes.toString(), HOST_SOURCE.toString()));
        Run classPath = run("class-path", Map.of(), "-cp", ONE_JAR + java.io.File.pathSeparator + classes,
                "org.example.Host", "Hello big world");
        assertEquals(HELLO + "exit status 0\n", classPath.out, classPath.toString());
        Run modulePath = run("module-path", Map.of(), "-p", ONE_JAR.toString(), "-m", "org.quendrix/org.quendrix.demo.Demo",
                "Hello big world");
        assertEquals(HELLO, modulePath.out, modulePath.toString());
    }

    @Test
    void twoSiblingClassLoadersEachGetTheirOwnCopy() throws Exception {
        System.setProperty("quendrix.tmpdir", work.resolve("siblings").toString());
        try {
            for (int i = 0; i < 2; i++) {
                try (URLClassLoader loader = new URLClassLoader(new URL[] {ONE_JAR.toUri().toURL()},
                        ClassLoader.getPlatformClassLoader())) {
                    Class<?> quendrix = Class.forName("org.quendrix.Quendrix", true, loader);
                    Method init = quendrix.getMethod("initAnalysis");
                    assertEquals(0, init.invoke(null), "loader " + i);
                    assertEquals(-1, quendrix.getMethod("getAnalysisExitStatus").invoke(null), "loader " + i);
                }
            }
        } finally {
            System.clearProperty("quendrix.tmpdir");
        }
    }
}
