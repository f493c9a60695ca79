package org.quendrix;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.InvalidPathException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Finds and loads the Quendrix native library for this platform, once per
 * class loader. In this order:
 * <ol>
 * <li>{@code -Dquendrix.library=FILE}: that file, and nothing else;</li>
 * <li>{@code -Dquendrix.useSystemLibrary=true}: {@code System.loadLibrary("Quendrix")},
 * and nothing else;</li>
 * <li>the jar's own library for this platform, extracted into a cache folder
 * of the user's: {@code -Dquendrix.tmpdir} when it is given (and then only
 * that), else the user's cache ({@code $XDG_CACHE_HOME/quendrix} or
 * {@code ~/.cache/quendrix} on Linux, {@code %LOCALAPPDATA%\quendrix} on
 * Windows), then {@code java.io.tmpdir/quendrix-<user>}.</li>
 * </ol>
 * A host class of one's own in the default package that declares the native
 * methods can load the library with {@code static { org.quendrix.NativeLoader.load(); }}
 * when it is loaded by the same class loader as this jar.
 */
public final class NativeLoader {
    private NativeLoader() {}

    static final String RESOURCES = "/org/quendrix/native/";
    /** rwx------, as a plain set: an EnumSet would look up the enum's values by reflection first. */
    private static final Set<PosixFilePermission> PRIVATE_FOLDER = Set.of(
            PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);

    private static boolean loaded;

    /**
     * Loads the library for this class loader, if it is not loaded yet.
     *
     * @throws UnsatisfiedLinkError when no way works: its message names the
     *         platform as detected, every attempt and why it failed, and the
     *         fix for each cause
     */
    public static synchronized void load() {
        if (loaded) return;
        Attempts attempts = new Attempts();
        try {
            loadSomehow(attempts);
        } catch (IllegalCallerException denied) {
            attempts.failed("loading native code", denied.getMessage(), nativeAccessFix());
            throw attempts.error(detectedPlatform());
        }
        if (!attempts.succeeded) throw attempts.error(detectedPlatform());
        loaded = true;
    }

    private static void loadSomehow(Attempts attempts) {
        String library = System.getProperty("quendrix.library");
        if (library != null) {
            Path file;
            try {
                file = Path.of(library).toAbsolutePath();
            } catch (InvalidPathException e) {
                attempts.failed("-Dquendrix.library=" + library, e.getMessage(), UNNAMABLE_FIX);
                return;
            }
            tryLoad(file, "-Dquendrix.library=" + library, attempts, "check the file named by -Dquendrix.library");
            return;
        }
        if (Boolean.getBoolean("quendrix.useSystemLibrary")) {
            try {
                System.loadLibrary("Quendrix");
                attempts.succeeded = true;
            } catch (UnsatisfiedLinkError e) {
                attempts.failed("System.loadLibrary(\"Quendrix\") (-Dquendrix.useSystemLibrary=true)", e.getMessage(),
                        "put the library on java.library.path, or drop -Dquendrix.useSystemLibrary");
            }
            return;
        }
        String forced = System.getProperty("quendrix.platform");
        if (forced != null && !Platform.LIBRARIES.containsKey(forced)) {
            attempts.failed("-Dquendrix.platform=" + forced, "no platform has that key",
                    "name one of " + String.join(", ", Platform.KEYS) + ", or leave the property out");
            return;
        }
        String platform = detectedPlatform();
        if (platform == null) {
            attempts.failed("detecting the platform", "os.name " + System.getProperty("os.name") + ", os.arch "
                    + System.getProperty("os.arch") + " is none that the jar carries a library for",
                    "the jar supports " + String.join(", ", Platform.KEYS)
                            + "; on another, build the library and name it with -Dquendrix.library=FILE");
            return;
        }
        String hash;
        String version;
        try {
            hash = indexedHash(platform);
            version = resourceText("version").trim();
        } catch (IOException e) {
            attempts.failed("reading the jar's index of libraries", e.getMessage(), "use a whole copy of the jar");
            return;
        }
        if (hash == null) {
            attempts.failed("finding the library for " + platform, "this jar carries none for it",
                    "use the jar that carries every platform's library (" + String.join(", ", Platform.KEYS)
                            + "), or name a library with -Dquendrix.library=FILE");
            return;
        }
        boolean windows = platform.startsWith("windows-");
        // A platform named by the property that is not the detected one: a
        // library the JVM refuses is refused for this machine, in any folder.
        String detected = thisMachine();
        boolean foreign = forced != null && !forced.equals(detected);
        List<String> unnamable = new ArrayList<>();
        List<Path> folders = cacheFolders(System.getProperties(), System.getenv(), windows, unnamable);
        for (String folder : unnamable) attempts.failed("naming the cache folder " + folder, "this JVM cannot name it",
                UNNAMABLE_FIX);
        for (Path named : folders) {
            // System.load takes an absolute path only, and a folder may be
            // named relative to the current one.
            Path folder = named.toAbsolutePath();
            Path file;
            try {
                file = extracted(folder, platform, version, hash, windows);
            } catch (IOException | UncheckedIOException | SecurityException e) {
                attempts.failed("extracting into " + folder, String.valueOf(e.getMessage()),
                        "name a private folder of your own with -Dquendrix.tmpdir=FOLDER");
                continue;
            }
            if (foreign) {
                tryLoad(file, "loading " + file, attempts, "this JVM runs on " + detected + ", not on " + forced
                        + ": leave -Dquendrix.platform out, or name this machine's key");
                return;
            }
            if (tryLoad(file, "loading " + file, attempts, "the folder's file system may not allow programs"
                    + " (mounted noexec): name another with -Dquendrix.tmpdir=FOLDER")) {
                return;
            }
        }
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
                Path.of("/proc/self/maps"));
    }

    /**
     * Loads file; where another class loader of this JVM has loaded it
     * already (the JVM lets a library belong to one loader only), loads a
     * copy of its own instead. True when it loaded.
     */
    private static boolean tryLoad(Path file, String what, Attempts attempts, String fix) {
        try {
            System.load(file.toString());
            attempts.succeeded = true;
            return true;
        } catch (UnsatisfiedLinkError e) {
            if (e.getMessage() != null && e.getMessage().contains("already loaded in another classloader")) {
                return loadCopy(file, what, attempts, fix);
            }
            attempts.failed(what, e.getMessage(), fix);
            return false;
        }
    }

    private static boolean loadCopy(Path file, String what, Attempts attempts, String fix) {
        Path copy;
        try {
            String name = file.getFileName().toString();
            int dot = name.lastIndexOf('.');
            copy = Files.createTempFile(file.getParent(), name.substring(0, dot) + "-", name.substring(dot));
            Files.copy(file, copy, StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            attempts.failed(what + " (a copy for this class loader)", e.getMessage(), fix);
            return false;
        }
        try {
            System.load(copy.toString());
            attempts.succeeded = true;
            return true;
        } catch (UnsatisfiedLinkError e) {
            attempts.failed(what + " (a copy for this class loader)", e.getMessage(), fix);
            return false;
        } finally {
            // Linux keeps a loaded library mapped without its name; Windows
            // will not remove a loaded one, and the copy stays.
            try {
                Files.deleteIfExists(copy);
            } catch (IOException stays) {
                copy.toFile().deleteOnExit();
            }
        }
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
            addNamed(folders, unnamable, temporary.toString(), "quendrix-" + safeName(properties.get("user.name")));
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

    /** Extractions older than this were left by a JVM that died meanwhile. */
    static final long STALE_EXTRACTION_MS = 60 * 60 * 1000;

    /** Removes what extractions that never ended left in folder. */
    static void removeStaleExtractions(Path folder) {
        // java.io's listing of names, which the JVM has loaded at its start;
        // a file is looked at only when its name is an extraction's
        File named = folder.toFile();
        String[] names = named.list();
        if (names == null) return;
        long before = System.currentTimeMillis() - STALE_EXTRACTION_MS;
        for (String name : names) {
            if (!name.startsWith(".extracting-") || !name.endsWith(".tmp")) continue;
            File file = new File(named, name);
            if (file.lastModified() < before) file.delete();
        }
    }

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

    /**
     * The library in folder, checked against the index: a file that is not
     * there or does not match is replaced by a whole new one, written under a
     * name of its own and moved into place at once, so that JVMs that start
     * together all find a whole file.
     */
    static Path extracted(Path folder, String platform, String version, String hash, boolean windows)
            throws IOException {
        privateFolder(folder, windows);
        Path versioned = folder.resolve(version + "-" + hash.substring(0, 16));
        privateFolder(versioned, windows);
        Path file = versioned.resolve(Platform.LIBRARIES.get(platform));
        removeStaleExtractions(versioned);
        if (Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) && hash.equals(sha256(file))) return file;
        Path fresh = Files.createTempFile(versioned, ".extracting-", ".tmp");
        try {
            Files.write(fresh, resource(platform + "/" + Platform.LIBRARIES.get(platform)));
            if (!hash.equals(sha256(fresh))) throw new IOException("the jar's library does not match its index");
            try {
                Files.move(fresh, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException | FileAlreadyExistsException e) {
                throw new IOException("cannot move a file into place in " + versioned + ": " + e.getMessage(), e);
            } catch (IOException inUse) {
                // Windows will not replace a library that another JVM has
                // loaded: a whole one that matches is there, then.
                if (!hash.equals(sha256(file))) throw inUse;
            }
        } finally {
            Files.deleteIfExists(fresh);
        }
        return file;
    }

    /**
     * Makes folder if need be, private to the user, and refuses one that is a
     * link, that another user owns, or that others may write to.
     */
    static void privateFolder(Path folder, boolean windows) throws IOException {
        if (!Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
            Path parent = folder.toAbsolutePath().getParent();
            if (parent != null) Files.createDirectories(parent);
            try {
                if (windows) {
                    Files.createDirectory(folder);
                } else {
                    Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(PRIVATE_FOLDER));
                }
            } catch (FileAlreadyExistsException madeMeanwhile) {
                // another JVM made it: it is checked below like any other
            }
        }
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            throw new IOException(folder + " is not a folder of its own (a file, or a link)");
        }
        if (windows) {
            String owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS).getName();
            String user = System.getProperty("user.name", "");
            if (!owner.equalsIgnoreCase(user) && !owner.toLowerCase().endsWith("\\" + user.toLowerCase())) {
                throw new IOException(folder + " belongs to " + owner + ", not to " + user);
            }
            return;
        }
        Object owner = Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        Object self = Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        if (!owner.equals(self)) throw new IOException(folder + " belongs to another user (uid " + owner + ")");
        Set<PosixFilePermission> permissions = Files.getPosixFilePermissions(folder, LinkOption.NOFOLLOW_LINKS);
        if (permissions.contains(PosixFilePermission.GROUP_WRITE)
                || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(folder + " may be written by others ("
                    + PosixFilePermissions.toString(permissions) + ")");
        }
    }

    /** The hash the jar's index gives for the platform's library, or null. */
    static String indexedHash(String platform) throws IOException {
        String wanted = platform + "/" + Platform.LIBRARIES.get(platform);
        // sha256sum's lines: the hash, two spaces (or a space and a star), the name.
        for (String line : resourceText("SHA256SUMS").split("\n", -1)) {
            if (line.length() > 66 && line.substring(66).equals(wanted)) return line.substring(0, 64);
        }
        return null;
    }

    /**
     * An entry under RESOURCES of the jar that holds this class. A jar that
     * is a file of its own is read with a ZipFile, which shares the file that
     * the class loader holds open; a resource URL would first load the jar:
     * protocol's classes, which cost more than the rest of a warm load.
     * Classes in a folder or in a jar within a jar go through the class.
     */
    static byte[] resource(String name) throws IOException {
        File jar = ownJar();
        if (jar != null) {
            try (ZipFile zip = new ZipFile(jar)) {
                ZipEntry entry = zip.getEntry(RESOURCES.substring(1) + name);
                if (entry == null) throw new IOException(jar + " holds no " + RESOURCES + name);
                try (InputStream in = zip.getInputStream(entry)) {
                    return in.readAllBytes();
                }
            }
        }
        try (InputStream in = NativeLoader.class.getResourceAsStream(RESOURCES + name)) {
            if (in == null) throw new IOException("the jar holds no " + RESOURCES + name);
            return in.readAllBytes();
        }
    }

    /** The jar file that holds this class, or null when it is not a plain file. */
    private static File ownJar() {
        try {
            CodeSource source = NativeLoader.class.getProtectionDomain().getCodeSource();
            URL location = source == null ? null : source.getLocation();
            if (location == null || !"file".equals(location.getProtocol())) return null;
            File jar = new File(location.toURI());
            return jar.isFile() ? jar : null;
        } catch (URISyntaxException | IllegalArgumentException | SecurityException notAFile) {
            return null;
        }
    }

    static String resourceText(String name) throws IOException {
        return new String(resource(name), StandardCharsets.UTF_8);
    }

    static String sha256(Path file) throws IOException {
        // java.io, which the JVM has loaded at its start, where a channel of
        // java.nio would load a score of classes first
        try (InputStream in = new FileInputStream(file.toFile())) {
            return Sha256.of(in);
        }
    }

    static String nativeAccessFix() {
        return "enable native access: --enable-native-access=org.quendrix on the module path,"
                + " --enable-native-access=ALL-UNNAMED on the class path"
                + " (or \"Enable-Native-Access: ALL-UNNAMED\" in an executable jar's manifest)";
    }

    /** What was tried, why each failed, and what would mend it. */
    private static final class Attempts {
        boolean succeeded;
        final List<String> lines = new ArrayList<>();

        void failed(String what, String why, String fix) {
            lines.add("  " + what + ": " + why + "\n    fix: " + fix);
        }

        UnsatisfiedLinkError error(String platform) {
            return new UnsatisfiedLinkError("Quendrix: no native library could be loaded (platform "
                    + (platform == null ? "unknown" : platform) + ", os.name " + System.getProperty("os.name")
                    + ", os.arch " + System.getProperty("os.arch") + ", Java " + System.getProperty("java.version")
                    + "):\n" + String.join("\n", lines));
        }
    }
}
