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
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.zip.CRC32;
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
    /**
     * The JVM-wide note of the library files that a class loader has loaded:
     * the JVM lets a library belong to one class loader only, so another
     * one loads a copy of its own. System properties are the JVM's, not a
     * class loader's.
     */
    static final String LOADED_PROPERTY = "org.quendrix.NativeLoader.loaded";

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
        List<String> failures = new ArrayList<>();
        try {
            for (Candidate candidate : candidates()) {
                String[] failure = attempt(candidate);
                if (failure == null) {
                    loaded = true;
                    return;
                }
                failures.add("  " + candidate.what + ": " + failure[0] + "\n    fix: " + failure[1]);
                if (candidate.last) break;
            }
        } catch (IllegalCallerException denied) {
            failures.add("  loading native code: " + denied.getMessage() + "\n    fix: " + nativeAccessFix());
        }
        String platform = detectedPlatform();
        throw new UnsatisfiedLinkError("Quendrix: no native library could be loaded (platform "
                + (platform == null ? "unknown" : platform) + ", os.name " + System.getProperty("os.name")
                + ", os.arch " + System.getProperty("os.arch") + ", Java " + System.getProperty("java.version")
                + "):\n" + String.join("\n", failures));
    }

    /**
     * One way to load the library, and what it is: a library file to load,
     * System.loadLibrary, the jar's library through a cache folder, or an
     * attempt that cannot be made. One class, not one per kind, since each
     * class that the first use loads costs its time.
     */
    static final class Candidate {
        static final int REFUSED = 0;
        static final int LOAD_FILE = 1;
        static final int LOAD_FROM_LIBRARY_PATH = 2;
        static final int EXTRACT_AND_LOAD = 3;

        final String what;
        final int kind;
        /** The file to load, or the cache folder to extract into. */
        final Path path;
        /** Why it cannot be made (REFUSED), or the fix of a failed load. */
        final String why;
        final String fix;
        final JarLibrary library;
        final boolean windows;
        /** No further candidate is tried after this one. */
        final boolean last;

        Candidate(String what, int kind, Path path, String why, String fix, JarLibrary library, boolean windows,
                boolean last) {
            this.what = what;
            this.kind = kind;
            this.path = path;
            this.why = why;
            this.fix = fix;
            this.library = library;
            this.windows = windows;
            this.last = last;
        }
    }

    /** An attempt that cannot be made, for the reason given. */
    private static Candidate refused(String what, String why, String fix, boolean last) {
        return new Candidate(what, Candidate.REFUSED, null, why, fix, null, false, last);
    }

    /** Makes the attempt: null when the library loaded, else why not and the fix. */
    private static String[] attempt(Candidate candidate) {
        String why;
        String fix = candidate.fix;
        switch (candidate.kind) {
            case Candidate.LOAD_FILE:
                why = load(candidate.path);
                break;
            case Candidate.LOAD_FROM_LIBRARY_PATH:
                try {
                    System.loadLibrary("Quendrix");
                    why = null;
                } catch (UnsatisfiedLinkError e) {
                    why = e.getMessage();
                }
                break;
            case Candidate.EXTRACT_AND_LOAD:
                Path file;
                try {
                    file = extracted(candidate.path, candidate.library, candidate.windows);
                } catch (IOException | UncheckedIOException | SecurityException e) {
                    return new String[] {"extracting: " + reasonOf(e),
                            "name a private folder of your own with -Dquendrix.tmpdir=FOLDER"};
                }
                why = load(file);
                break;
            default:
                why = candidate.why;
                break;
        }
        return why == null ? null : new String[] {why, fix};
    }

    /**
     * What went wrong, in the system's words where it has some: a file
     * system's refusal names the file, and its reason (which the JDK leaves
     * out of some, such as a denied access).
     */
    static String reasonOf(Exception e) {
        if (!(e instanceof java.nio.file.FileSystemException)) return String.valueOf(e.getMessage());
        java.nio.file.FileSystemException refused = (java.nio.file.FileSystemException) e;
        String reason = refused.getReason();
        if (reason == null) {
            reason = e instanceof java.nio.file.AccessDeniedException ? "Permission denied"
                    : e instanceof java.nio.file.NoSuchFileException ? "No such file or directory"
                    : e instanceof java.nio.file.FileAlreadyExistsException ? "File exists"
                    : e instanceof java.nio.file.NotDirectoryException ? "Not a directory"
                    : e.getClass().getSimpleName();
        }
        String other = refused.getOtherFile();
        return String.valueOf(refused.getFile()).concat(other == null ? "" : " -> ".concat(other)).concat(": ")
                .concat(reason);
    }

    /**
     * The ways to load the library, in order: a library named by a property
     * and nothing else; else the jar's own, through each cache folder.
     */
    static List<Candidate> candidates() {
        List<Candidate> candidates = new ArrayList<>();
        String library = System.getProperty("quendrix.library");
        if (library != null) {
            String what = "-Dquendrix.library=".concat(library);
            try {
                Path file = Path.of(library).toAbsolutePath();
                candidates.add(new Candidate(what, Candidate.LOAD_FILE, file, null,
                        "check the file named by -Dquendrix.library", null, false, true));
            } catch (InvalidPathException e) {
                candidates.add(refused(what, e.getMessage(), UNNAMABLE_FIX, true));
            }
            return candidates;
        }
        if (Boolean.getBoolean("quendrix.useSystemLibrary")) {
            candidates.add(new Candidate("System.loadLibrary(\"Quendrix\") (-Dquendrix.useSystemLibrary=true)",
                    Candidate.LOAD_FROM_LIBRARY_PATH, null, null,
                    "put the library on java.library.path, or drop -Dquendrix.useSystemLibrary", null, false, true));
            return candidates;
        }
        String forced = System.getProperty("quendrix.platform");
        if (forced != null && !Platform.LIBRARIES.containsKey(forced)) {
            candidates.add(refused("-Dquendrix.platform=" + forced, "no platform has that key",
                    "name one of " + String.join(", ", Platform.KEYS) + ", or leave the property out", true));
            return candidates;
        }
        String platform = detectedPlatform();
        if (platform == null) {
            candidates.add(refused("detecting the platform", "os.name " + System.getProperty("os.name")
                    + ", os.arch " + System.getProperty("os.arch") + " is none that the jar carries a library for",
                    "the jar supports " + String.join(", ", Platform.KEYS)
                            + "; on another, build the library and name it with -Dquendrix.library=FILE", true));
            return candidates;
        }
        JarLibrary carried;
        try {
            carried = JarLibrary.find(platform);
        } catch (IOException e) {
            candidates.add(refused("finding the library for ".concat(platform), e.getMessage(),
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
            candidates.add(refused("naming the cache folder ".concat(folder), "this JVM cannot name it", UNNAMABLE_FIX,
                    false));
        }
        for (Path named : folders) {
            // System.load takes an absolute path only, and a folder may be
            // named relative to the current one.
            Path folder = named.toAbsolutePath();
            candidates.add(new Candidate("loading from ".concat(folder.toString()), Candidate.EXTRACT_AND_LOAD, folder,
                    null, loadFix, carried, windows, foreign));
        }
        return candidates;
    }

    /**
     * Loads file, or a copy of its own where another class loader of this
     * JVM has loaded it already; null when it loaded, else why not.
     */
    private static String load(Path file) {
        String path = file.toString();
        Path loading = file;
        Path copy = null;
        try {
            if (loadedElsewhere(path)) {
                try {
                    copy = copyOf(file);
                } catch (IOException e) {
                    return "a copy for this class loader: ".concat(String.valueOf(e.getMessage()));
                }
                loading = copy;
            }
            System.load(loading.toString());
            noteLoaded(path);
            return null;
        } catch (UnsatisfiedLinkError e) {
            return e.getMessage();
        } finally {
            // Linux keeps a loaded library mapped without its name; Windows
            // will not remove a loaded one, and the copy stays.
            if (copy != null) {
                try {
                    Files.deleteIfExists(copy);
                } catch (IOException stays) {
                    copy.toFile().deleteOnExit();
                }
            }
        }
    }

    private static boolean loadedElsewhere(String path) {
        String noted = System.getProperty(LOADED_PROPERTY);
        if (noted == null) return false;
        for (String line : noted.split("\n", -1)) {
            if (line.equals(path)) return true;
        }
        return false;
    }

    private static void noteLoaded(String path) {
        synchronized (System.class) {
            String noted = System.getProperty(LOADED_PROPERTY);
            if (noted == null) {
                System.setProperty(LOADED_PROPERTY, path);
            } else if (!loadedElsewhere(path)) {
                System.setProperty(LOADED_PROPERTY, noted.concat("\n").concat(path));
            }
        }
    }

    private static Path copyOf(Path file) throws IOException {
        String name = file.getFileName().toString();
        int dot = name.lastIndexOf('.');
        Path copy = Files.createTempFile(file.getParent(), name.substring(0, dot) + "-", name.substring(dot));
        Files.copy(file, copy, StandardCopyOption.REPLACE_EXISTING);
        return copy;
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
     * The library that the jar carries for a platform: its size and CRC-32,
     * and the jar's version. The entry's own CRC, from the jar's directory,
     * when the classes come from a plain jar file; else that of its bytes,
     * read through the class loader.
     */
    static final class JarLibrary {
        final String platform;
        final String version;
        final long size;
        final long crc;
        /** The jar file that holds it, or null when its bytes were read through the class loader. */
        private final File jar;
        private byte[] bytes;

        private JarLibrary(String platform, String version, long size, long crc, File jar, byte[] bytes) {
            this.platform = platform;
            this.version = version;
            this.size = size;
            this.crc = crc;
            this.jar = jar;
            this.bytes = bytes;
        }

        String fileName() {
            return Platform.LIBRARIES.get(platform);
        }

        private static String entryName(String platform) {
            return RESOURCES.substring(1).concat(platform).concat("/").concat(Platform.LIBRARIES.get(platform));
        }

        static JarLibrary find(String platform) throws IOException {
            String name = entryName(platform);
            File jar = ownJar();
            if (jar != null) {
                try (ZipFile zip = new ZipFile(jar)) {
                    ZipEntry entry = zip.getEntry(name);
                    ZipEntry version = zip.getEntry(RESOURCES.substring(1).concat("version"));
                    if (entry == null || version == null || entry.getCrc() == -1 || entry.getSize() == -1) {
                        throw new IOException("this jar (" + jar + ") carries none for it");
                    }
                    try (InputStream in = zip.getInputStream(version)) {
                        String text = new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
                        return new JarLibrary(platform, text, entry.getSize(), entry.getCrc(), jar, null);
                    }
                }
            }
            byte[] bytes = classResource(name);
            String version = new String(classResource(RESOURCES.substring(1).concat("version")),
                    StandardCharsets.UTF_8).trim();
            return new JarLibrary(platform, version, bytes.length, crcOf(bytes), null, bytes);
        }

        /** The entry's bytes, checked against its size and CRC-32. */
        byte[] bytes() throws IOException {
            if (bytes == null) {
                try (ZipFile zip = new ZipFile(jar)) {
                    ZipEntry entry = zip.getEntry(entryName(platform));
                    if (entry == null) throw new IOException(jar + " no longer holds the library");
                    try (InputStream in = zip.getInputStream(entry)) {
                        bytes = in.readAllBytes();
                    }
                }
            }
            if (bytes.length != size || crcOf(bytes) != crc) {
                throw new IOException("the jar's library is damaged (its size or CRC-32 is not its entry's)");
            }
            return bytes;
        }

        /**
         * Whether file holds this library: its size, then its CRC-32. Read
         * with java.io, which the JVM loaded at its start, where a channel
         * of java.nio would load a score of classes first.
         */
        boolean isIn(Path file) throws IOException {
            if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) return false;
            File named = file.toFile();
            if (named.length() != size) return false;
            byte[] held;
            try (InputStream in = new FileInputStream(named)) {
                held = in.readAllBytes();
            }
            return held.length == size && crcOf(held) == crc;
        }
    }

    static long crcOf(byte[] bytes) {
        CRC32 crc = new CRC32();
        crc.update(bytes, 0, bytes.length);
        return crc.getValue();
    }

    /** The eight hexadecimal digits of a CRC-32. */
    static String hex8(long crc) {
        String digits = Long.toHexString(crc);
        return "00000000".substring(digits.length()).concat(digits);
    }

    static final String NOEXEC_FIX = "the folder's file system may not allow programs (mounted noexec): name another"
            + " with -Dquendrix.tmpdir=FOLDER";

    private static byte[] classResource(String name) throws IOException {
        try (InputStream in = NativeLoader.class.getResourceAsStream("/".concat(name))) {
            if (in == null) throw new IOException("the jar holds no /".concat(name));
            return in.readAllBytes();
        }
    }

    /**
     * The library in folder, checked against the jar's entry: a file that is
     * not there or does not match is replaced by a whole new one, written
     * under a name of its own and moved into place at once, so that JVMs that
     * start together all find a whole file.
     */
    static Path extracted(Path folder, JarLibrary library, boolean windows) throws IOException {
        privateFolder(folder, windows);
        // Inside a folder that is the user's alone nobody else can make or
        // replace a name: the version's folder needs only to be a folder.
        Path versioned = folder.resolve(library.version.concat("-").concat(hex8(library.crc)));
        ownFolderWithin(versioned, windows);
        Path file = versioned.resolve(library.fileName());
        removeStaleExtractions(versioned);
        if (library.isIn(file)) return file;
        Path fresh = Files.createTempFile(versioned, ".extracting-", ".tmp");
        try {
            Files.write(fresh, library.bytes());
            try {
                Files.move(fresh, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException | FileAlreadyExistsException e) {
                throw new IOException("cannot move a file into place in " + versioned + ": " + e.getMessage(), e);
            } catch (IOException inUse) {
                // Windows will not replace a library that another JVM has
                // loaded: a whole one that matches is there, then.
                if (!library.isIn(file)) throw inUse;
            }
        } finally {
            Files.deleteIfExists(fresh);
        }
        return file;
    }

    /** Makes folder if need be, private to the user, and refuses one that is not a folder of its own. */
    static void ownFolderWithin(Path folder, boolean windows) throws IOException {
        if (!Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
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
    }

    /**
     * Makes folder if need be, private to the user, and refuses one that is a
     * link, that another user owns, or that others may write to.
     */
    static void privateFolder(Path folder, boolean windows) throws IOException {
        if (!Files.exists(folder, LinkOption.NOFOLLOW_LINKS)) {
            Path parent = folder.toAbsolutePath().getParent();
            if (parent != null) Files.createDirectories(parent);
        }
        ownFolderWithin(folder, windows);
        if (windows) {
            String owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS).getName();
            String user = System.getProperty("user.name", "");
            if (!owner.equalsIgnoreCase(user) && !owner.toLowerCase(Locale.ROOT).endsWith("\\" + user.toLowerCase(Locale.ROOT))) {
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

    static String nativeAccessFix() {
        return "enable native access: --enable-native-access=org.quendrix on the module path,"
                + " --enable-native-access=ALL-UNNAMED on the class path"
                + " (or \"Enable-Native-Access: ALL-UNNAMED\" in an executable jar's manifest)";
    }

}
