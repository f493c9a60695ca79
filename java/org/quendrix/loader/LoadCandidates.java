package org.quendrix.loader;

import java.io.IOException;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The ways to load the library, in the loader's order: a library named by a
 * property, the JVM's library path, or the jar's own through each cache
 * folder; and the platform that they are for.
 */
final class LoadCandidates {
    private LoadCandidates() {}

    /**
     * The ways to load the library, in order: a library named by a property
     * and nothing else; else the jar's own, through each cache folder.
     */
    static List<LoadCandidate> candidates() {
        List<LoadCandidate> candidates = new ArrayList<>();
        String library = System.getProperty("quendrix.library");
        if (library != null) {
            String what = "-Dquendrix.library=".concat(library);
            try {
                Path file = Path.of(library).toAbsolutePath();
                candidates.add(LoadCandidate.file(what, file, "check the file named by -Dquendrix.library"));
            } catch (InvalidPathException e) {
                candidates.add(LoadCandidate.refused(what, e.getMessage(), UNNAMABLE_FIX, true));
            }
            return candidates;
        }
        if (Boolean.getBoolean("quendrix.useSystemLibrary")) {
            candidates.add(LoadCandidate.libraryPath("System.loadLibrary(\"Quendrix\") (-Dquendrix.useSystemLibrary=true)",
                    "put the library on java.library.path, or drop -Dquendrix.useSystemLibrary"));
            return candidates;
        }
        String forced = System.getProperty("quendrix.platform");
        if (forced != null && !Platform.LIBRARIES.containsKey(forced)) {
            candidates.add(LoadCandidate.refused("-Dquendrix.platform=" + forced, "no platform has that key",
                    "name one of " + String.join(", ", Platform.KEYS) + ", or leave the property out", true));
            return candidates;
        }
        String platform = detectedPlatform();
        if (platform == null) {
            candidates.add(LoadCandidate.refused("detecting the platform", "os.name " + System.getProperty("os.name")
                    + ", os.arch " + System.getProperty("os.arch") + " is none that the jar carries a library for",
                    "the jar supports " + String.join(", ", Platform.KEYS)
                            + "; on another, build the library and name it with -Dquendrix.library=FILE", true));
            return candidates;
        }
        LibraryCache.JarLibrary carried;
        try {
            carried = LibraryCache.JarLibrary.find(platform);
        } catch (IOException e) {
            candidates.add(LoadCandidate.refused("finding the library for ".concat(platform), e.getMessage(),
                    "use the jar that carries every platform's library (" + String.join(", ", Platform.KEYS)
                            + "), or name a library with -Dquendrix.library=FILE", true));
            return candidates;
        }
        boolean windows = platform.startsWith("windows-");
        // A platform named by the property that is not this machine's: a
        // library that the JVM refuses is refused for this machine, in any
        // folder, so one folder is tried.
        String detected = forced == null ? platform : thisMachine();
        boolean foreign = forced != null && !forced.equals(detected);
        String loadFix = foreign
                ? "this JVM runs on ".concat(String.valueOf(detected)).concat(", not on ").concat(forced)
                        .concat(": leave -Dquendrix.platform out, or name this machine's key")
                : NOEXEC_FIX;
        List<String> unnamable = new ArrayList<>();
        List<Path> folders = cacheFolders(System.getProperties(), System.getenv(), windows, unnamable);
        for (String folder : unnamable) {
            candidates.add(LoadCandidate.refused("naming the cache folder ".concat(folder), "this JVM cannot name it", UNNAMABLE_FIX,
                    false));
        }
        for (Path named : folders) {
            // System.load takes an absolute path only, and a folder may be
            // named relative to the current one.
            Path folder = named.toAbsolutePath();
            candidates.add(LoadCandidate.extraction("loading from ".concat(folder.toString()), folder, loadFix, carried,
                    windows, foreign));
        }
        return candidates;
    }

    /**
     * Detected from os.name, os.arch and the C library, unless
     * -Dquendrix.platform names it; null when unknown.
     */
    static String detectedPlatform() {
        String forced = System.getProperty("quendrix.platform");
        if (forced != null) return Platform.LIBRARIES.containsKey(forced) ? forced : null;
        return thisMachine();
    }

    private static String thisMachine() {
        return Platform.detect(System.getProperty("os.name", ""), System.getProperty("os.arch", ""),
                Path.of("/proc/self/maps"), Path.of("/lib"));
    }

    /**
     * The cache folders to try, in order: -Dquendrix.tmpdir alone when given;
     * else the user's cache, then a folder of the user's in java.io.tmpdir.
     */
    static List<Path> cacheFolders(Map<?, ?> properties, Map<String, String> environment, boolean windows) {
        return cacheFolders(properties, environment, windows, new ArrayList<>());
    }

    /**
     * The same; a folder that this JVM cannot name (a name that its file
     * name encoding cannot write, as under LC_ALL=C) is passed over and
     * noted in unnamable.
     */
    static List<Path> cacheFolders(Map<?, ?> properties, Map<String, String> environment, boolean windows,
            List<String> unnamable) {
        List<Path> folders = new ArrayList<>();
        Object chosen = properties.get("quendrix.tmpdir");
        if (chosen != null) {
            addNamed(folders, unnamable, chosen.toString());
            return folders;
        }
        if (windows) {
            String local = environment.get("LOCALAPPDATA");
            if (local != null && !local.isEmpty()) addNamed(folders, unnamable, local, "quendrix");
        } else {
            String cache = environment.get("XDG_CACHE_HOME");
            Object home = properties.get("user.home");
            // The XDG rule: a relative XDG_CACHE_HOME is to be ignored.
            if (cache != null && cache.startsWith("/")) {
                addNamed(folders, unnamable, cache, "quendrix");
            } else if (home != null && !home.toString().isEmpty() && !home.toString().equals("?")) {
                addNamed(folders, unnamable, home.toString(), ".cache", "quendrix");
            }
        }
        Object temporary = properties.get("java.io.tmpdir");
        if (temporary != null) {
            addNamed(folders, unnamable, temporary.toString(), "quendrix-".concat(safeName(properties.get("user.name"))));
        }
        return folders;
    }

    private static void addNamed(List<Path> folders, List<String> unnamable, String first, String... more) {
        try {
            folders.add(Path.of(first, more));
        } catch (InvalidPathException e) {
            unnamable.add(String.join(java.io.File.separator, first, String.join(java.io.File.separator, more)));
        }
    }

    static final String UNNAMABLE_FIX = "name it in letters that the JVM's encoding of file names (sun.jnu.encoding,"
            + " from the locale) can write, or run in a UTF-8 locale such as LC_ALL=C.UTF-8";

    /** A user name fit for a file name. */
    static String safeName(Object user) {
        StringBuilder name = new StringBuilder(user == null ? "" : user.toString());
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            boolean plain = c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z' || c >= '0' && c <= '9'
                    || c == '.' || c == '_' || c == '-';
            if (!plain) name.setCharAt(i, '_');
        }
        return name.length() == 0 ? "user" : name.toString();
    }

    static final String NOEXEC_FIX = "the folder's file system may not allow programs (mounted noexec): name another"
            + " with -Dquendrix.tmpdir=FOLDER";

    static String nativeAccessFix() {
        return "enable native access: --enable-native-access=org.quendrix on the module path,"
                + " --enable-native-access=ALL-UNNAMED on the class path"
                + " (or \"Enable-Native-Access: ALL-UNNAMED\" in an executable jar's manifest)";
    }

}
