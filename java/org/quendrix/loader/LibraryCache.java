package org.quendrix.loader;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.CodeSource;
import java.util.Locale;
import java.util.Set;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The jar's library and the cache folders it is extracted into: the entry
 * and its size and CRC-32, folders private to the user, and whole files
 * moved into place.
 */
final class LibraryCache {
    private LibraryCache() {}

    static final String RESOURCES = "/org/quendrix/native/";
    /** rwx------, as a plain set: an EnumSet would look up the enum's values by reflection first. */
    private static final Set<PosixFilePermission> PRIVATE_FOLDER = Set.of(
            PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);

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

    private static byte[] classResource(String name) throws IOException {
        try (InputStream in = LibraryCache.class.getResourceAsStream("/".concat(name))) {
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
            CodeSource source = LibraryCache.class.getProtectionDomain().getCodeSource();
            URL location = source == null ? null : source.getLocation();
            if (location == null || !"file".equals(location.getProtocol())) return null;
            File jar = new File(location.toURI());
            return jar.isFile() ? jar : null;
        } catch (URISyntaxException | IllegalArgumentException | SecurityException notAFile) {
            return null;
        }
    }

}
