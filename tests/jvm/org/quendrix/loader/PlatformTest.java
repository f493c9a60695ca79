package org.quendrix.loader;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The platform table and the choice of cache folders, with the system's
 * properties and environment injected, so that Windows' choices are checked
 * where no Windows JVM runs.
 */
class PlatformTest {
    @TempDir Path work;

    static Stream<Arguments> platforms() {
        return Stream.of(
                Arguments.of("Linux", "amd64", "linux-x86_64"),
                Arguments.of("Linux", "x86_64", "linux-x86_64"),
                Arguments.of("Linux", "aarch64", "linux-aarch64"),
                Arguments.of("Linux", "arm64", "linux-aarch64"),
                Arguments.of("Linux", "ppc64le", "linux-ppc64le"),
                Arguments.of("Linux", "s390x", "linux-s390x"),
                Arguments.of("Linux", "riscv64", "linux-riscv64"),
                Arguments.of("Windows 10", "amd64", "windows-x64"),
                Arguments.of("Windows Server 2019", "x86", "windows-x86"),
                Arguments.of("Windows 7", "i686", "windows-x86"),
                Arguments.of("Linux", "x86", null),
                Arguments.of("Linux", "ppc64", null),
                Arguments.of("Windows 11", "aarch64", null),
                Arguments.of("Mac OS X", "aarch64", null),
                Arguments.of("FreeBSD", "amd64", null));
    }

    @ParameterizedTest(name = "{0} {1}")
    @MethodSource("platforms")
    void osNameAndArchMapToTheKeyTheJarUses(String osName, String osArch, String key) {
        assertEquals(key, Platform.key(osName, osArch, false));
    }

    @Test
    void muslIsToldByTheCLibraryThatIsMapped() throws IOException {
        Path glibc = Files.writeString(work.resolve("glibc"),
                "7f00-7f01 r-xp 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libc.so.6\n");
        Path musl = Files.writeString(work.resolve("musl"), "7f00-7f01 r-xp 00000000 08:01 1 /lib/ld-musl-x86_64.so.1\n");
        assertFalse(Platform.isMusl(glibc));
        assertTrue(Platform.isMusl(musl));
        assertFalse(Platform.isMusl(work.resolve("missing")));
    }

    /** The lines of an Alpine JVM's /proc/self/maps that name its C library. */
    static final String ALPINE_MAPS = "7f3a2c000000-7f3a2c014000 r--p 00000000 00:2d 1575 /lib/ld-musl-%s.so.1\n"
            + "7f3a2c014000-7f3a2c062000 r-xp 00014000 00:2d 1575 /lib/ld-musl-%<s.so.1\n"
            + "7f3a2d000000-7f3a2d200000 r-xp 00000000 00:2d 2210 /usr/lib/jvm/java-17-openjdk/lib/server/libjvm.so\n";

    static Stream<Arguments> machines() {
        return Stream.of(
                Arguments.of("Linux", "amd64", "x86_64", "linux-x86_64-musl"),
                Arguments.of("Linux", "aarch64", "aarch64", "linux-aarch64-musl"),
                // No musl library for these: nothing that would not load.
                Arguments.of("Linux", "s390x", "s390x", null),
                Arguments.of("Linux", "riscv64", "riscv64", null),
                // Windows has no maps file, and musl nothing to do with it.
                Arguments.of("Windows 10", "amd64", "x86_64", "windows-x64"));
    }

    @ParameterizedTest(name = "{0} {1} on musl")
    @MethodSource("machines")
    void aJvmOnMuslGetsTheMuslLibrary(String osName, String osArch, String loader, String key) throws IOException {
        Path maps = Files.writeString(work.resolve("maps"), String.format(ALPINE_MAPS, loader));
        Path alpineLib = Files.createDirectories(work.resolve("alpine-lib"));
        Files.createFile(alpineLib.resolve("ld-musl-" + loader + ".so.1"));
        assertEquals(key, Platform.detect(osName, osArch, maps, alpineLib));
        // A glibc system: musl's loader may be installed or not.
        Path glibcMaps = Files.writeString(work.resolve("glibc-maps"),
                "7f00-7f01 r-xp 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libc.so.6\n");
        Path glibcLib = Files.createDirectories(work.resolve("glibc-lib"));
        assertEquals(Platform.key(osName, osArch, false), Platform.detect(osName, osArch, glibcMaps, alpineLib));
        assertEquals(Platform.key(osName, osArch, false), Platform.detect(osName, osArch, glibcMaps, glibcLib));
    }

    static Stream<Arguments> folders() {
        Map<String, String> linuxProperties = Map.of("user.home", "/home/ann", "java.io.tmpdir", "/tmp",
                "user.name", "ann");
        Map<String, String> windowsProperties = Map.of("user.home", "C:\\Users\\Ann Lee",
                "java.io.tmpdir", "C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\", "user.name", "Ann Lee");
        return Stream.of(
                Arguments.of("Linux, XDG_CACHE_HOME set", linuxProperties, Map.of("XDG_CACHE_HOME", "/var/ann"),
                        false, List.of(Path.of("/var/ann", "quendrix"), Path.of("/tmp", "quendrix-ann"))),
                Arguments.of("Linux, a relative XDG_CACHE_HOME is ignored", linuxProperties,
                        Map.of("XDG_CACHE_HOME", "cache"), false,
                        List.of(Path.of("/home/ann", ".cache", "quendrix"), Path.of("/tmp", "quendrix-ann"))),
                Arguments.of("Linux, no XDG_CACHE_HOME", linuxProperties, Map.of(), false,
                        List.of(Path.of("/home/ann", ".cache", "quendrix"), Path.of("/tmp", "quendrix-ann"))),
                Arguments.of("Linux, -Dquendrix.tmpdir alone", with(linuxProperties, "quendrix.tmpdir", "/opt/q"),
                        Map.of("XDG_CACHE_HOME", "/var/ann"), false, List.of(Path.of("/opt/q"))),
                Arguments.of("Windows, LOCALAPPDATA", windowsProperties,
                        Map.of("LOCALAPPDATA", "C:\\Users\\Ann Lee\\AppData\\Local", "XDG_CACHE_HOME", "/x"), true,
                        List.of(Path.of("C:\\Users\\Ann Lee\\AppData\\Local", "quendrix"),
                                Path.of("C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\", "quendrix-Ann_Lee"))),
                Arguments.of("Windows, no LOCALAPPDATA", windowsProperties, Map.of(), true,
                        List.of(Path.of("C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\", "quendrix-Ann_Lee"))),
                Arguments.of("Windows, -Dquendrix.tmpdir alone",
                        with(windowsProperties, "quendrix.tmpdir", "D:\\cache"),
                        Map.of("LOCALAPPDATA", "C:\\Users\\Ann Lee\\AppData\\Local"), true,
                        List.of(Path.of("D:\\cache"))));
    }

    static Map<String, String> with(Map<String, String> properties, String key, String value) {
        Map<String, String> more = new java.util.HashMap<>(properties);
        more.put(key, value);
        return more;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("folders")
    void cacheFoldersComeInTheirOrder(String shows, Map<String, String> properties, Map<String, String> environment,
            boolean windows, List<Path> expected) {
        assertEquals(expected, LoadCandidates.cacheFolders(properties, environment, windows));
    }


    @Test
    void aUserNameBecomesAFileName() {
        assertEquals("DOMAIN_ann_lee", LoadCandidates.safeName("DOMAIN\\ann lee"));
        assertEquals("user", LoadCandidates.safeName(null));
        assertEquals("a.b-c_d", LoadCandidates.safeName("a.b-c_d"));
    }
}
