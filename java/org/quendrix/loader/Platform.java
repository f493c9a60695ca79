package org.quendrix.loader;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The platform keys under which the jar carries its native libraries, and
 * the detection of this machine's key from {@code os.name} and
 * {@code os.arch}.
 */
final class Platform {
    private Platform() {}

    /**
     * Every platform that the jar may carry, in the order of messages: its
     * key, then the library's file name there. The one list of the keys:
     * scripts/release builds the platforms that it names.
     */
    // platforms:begin
    private static final String[] TABLE = {
        "linux-x86_64", "libQuendrix.so",
        "linux-aarch64", "libQuendrix.so",
        "linux-ppc64le", "libQuendrix.so",
        "linux-s390x", "libQuendrix.so",
        "linux-riscv64", "libQuendrix.so",
        "linux-x86_64-musl", "libQuendrix.so",
        "linux-aarch64-musl", "libQuendrix.so",
        "windows-x86", "Quendrix.dll",
        "windows-x64", "Quendrix.dll",
    };
    // platforms:end

    /** Every key the jar may carry, with the library's file name there. */
    static final Map<String, String> LIBRARIES;

    /** The keys in the table's order, for messages. */
    static final List<String> KEYS;

    static {
        Map<String, String> libraries = new HashMap<>();
        List<String> keys = new ArrayList<>();
        for (int i = 0; i < TABLE.length; i += 2) {
            libraries.put(TABLE[i], TABLE[i + 1]);
            keys.add(TABLE[i]);
        }
        LIBRARIES = Collections.unmodifiableMap(libraries);
        KEYS = Collections.unmodifiableList(keys);
    }

    /** {@code os.arch} values, as the JVMs of each system spell them, to the name in the key. */
    static final Map<String, String> ARCHITECTURES = Map.ofEntries(
            Map.entry("amd64", "x86_64"), Map.entry("x86_64", "x86_64"), Map.entry("x64", "x86_64"),
            Map.entry("aarch64", "aarch64"), Map.entry("arm64", "aarch64"),
            Map.entry("x86", "x86"), Map.entry("i386", "x86"), Map.entry("i486", "x86"),
            Map.entry("i586", "x86"), Map.entry("i686", "x86"),
            Map.entry("ppc64le", "ppc64le"), Map.entry("s390x", "s390x"), Map.entry("riscv64", "riscv64"));

    /**
     * The key for a system, or null when the jar carries no library for it.
     * Windows names its architectures x86 and x64; a Linux on musl has keys
     * of its own.
     */
    static String key(String osName, String osArch, boolean musl) {
        String arch = ARCHITECTURES.get(osArch.toLowerCase(Locale.ROOT));
        if (arch == null) return null;
        String os = osName.toLowerCase(Locale.ROOT);
        String key;
        if (os.startsWith("windows")) {
            key = "windows-".concat(arch.equals("x86_64") ? "x64" : arch);
        } else if (os.equals("linux")) {
            key = "linux-".concat(arch).concat(musl ? "-musl" : "");
        } else {
            return null;
        }
        return LIBRARIES.containsKey(key) ? key : null;
    }

    /**
     * This JVM's key: from os.name and os.arch and, on Linux, the C library
     * that the JVM has mapped (maps, its /proc/self/maps; lib, the folder of
     * musl's loader, /lib); null when unknown.
     */
    static String detect(String osName, String osArch, Path maps, Path lib) {
        boolean linux = osName.toLowerCase(Locale.ROOT).equals("linux");
        return key(osName, osArch, linux && mayBeMusl(osArch, lib) && isMusl(maps));
    }

    /** musl's names of the machines, in the name of its loader /lib/ld-musl-NAME.so.1. */
    private static final Map<String, String> MUSL_MACHINES = Map.of(
            "x86_64", "x86_64", "aarch64", "aarch64", "ppc64le", "powerpc64le", "s390x", "s390x",
            "riscv64", "riscv64", "x86", "i386");

    /**
     * Whether musl's loader for this machine is there at all: where it is
     * not, as on most glibc systems, this JVM cannot run on musl, and the
     * maps file (a millisecond to read) need not be read.
     */
    static boolean mayBeMusl(String osArch, Path lib) {
        String arch = ARCHITECTURES.get(osArch.toLowerCase(Locale.ROOT));
        String machine = arch == null ? null : MUSL_MACHINES.get(arch);
        return machine == null || new java.io.File(lib.toFile(), "ld-musl-".concat(machine).concat(".so.1")).exists();
    }

    /**
     * Whether this Linux runs on musl (Alpine, say), whose libraries are
     * keys of their own: the C library that this JVM has mapped tells. Read with
     * java.io, which the JVM loaded at its start, and searched with
     * String.contains, a loop of the JDK's that is cheaper in the interpreter
     * than one of our own over the bytes.
     */
    static boolean isMusl(Path maps) {
        String mapped;
        try (InputStream in = new FileInputStream(maps.toFile())) {
            mapped = new String(in.readAllBytes(), StandardCharsets.ISO_8859_1);
        } catch (IOException | RuntimeException unreadable) {
            return false;
        }
        // One pass for what both names share; on most systems it finds nothing.
        return mapped.contains("musl-") && (mapped.contains("/ld-musl-") || mapped.contains("/libc.musl-"));
    }
}
