package org.quendrix;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.DosFileAttributeView;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.util.EnumSet;
import java.util.Set;

/** The removal of an instance's private folder, whatever its analyser left in it. */
final class PrivateFolder {
    private PrivateFolder() {}

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException ignored) {
            // left behind
        }
    }

    /** Removes a private folder, and lets the keeper forget it. */
    static void remove(Path folder) {
        removeTree(folder);
        if (AnalyserNatives.WINDOWS) return;
        try {
            AnalyserNatives.holdFolder(AnalyserNatives.systemBytes(folder.toString(), "the private folder"), false);
        } catch (IOException unnamable) {
            // never held: only a folder that the system can name is
        }
    }

    /**
     * Removes a folder and all in it, whatever the analyser left there:
     * folders that may not be read or written are made so for their owner
     * first, read-only files (Windows) made writable, and a link is removed,
     * never followed out of the folder.
     */
    static void removeTree(Path root) {
        try {
            Files.walkFileTree(root, new SimpleFileVisitor<>() {
                @Override
                public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attributes) {
                    makeUsable(dir);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attributes) {
                    deleteFile(file);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFileFailed(Path file, IOException e) {
                    // A folder that may not be read: made so, then walked on its own.
                    if (e instanceof AccessDeniedException && Files.isDirectory(file, LinkOption.NOFOLLOW_LINKS)
                            && makeUsable(file)) {
                        removeTree(file);
                    }
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult postVisitDirectory(Path dir, IOException e) {
                    deleteQuietly(dir);
                    return FileVisitResult.CONTINUE;
                }
            });
        } catch (IOException ignored) {
            // what the walk could not reach is tried below
        }
        // An empty folder goes without a descriptor, where none is left for a walk.
        deleteQuietly(root);
    }

    /**
     * Gives a folder's owner the right to read, write and enter it; false
     * when that cannot be done. By its name: a change that does not follow
     * links would have to open the folder first, which its mode may forbid;
     * the walk has found it a folder, not a link.
     */
    private static boolean makeUsable(Path dir) {
        try {
            PosixFileAttributeView view = Files.getFileAttributeView(dir, PosixFileAttributeView.class);
            if (view == null || !Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) return view == null;
            Set<PosixFilePermission> permissions = view.readAttributes().permissions();
            if (permissions.containsAll(OWNER_ALL)) return true;
            permissions.addAll(OWNER_ALL);
            view.setPermissions(permissions);
            return true;
        } catch (IOException | UnsupportedOperationException e) {
            return false;
        }
    }

    private static final Set<PosixFilePermission> OWNER_ALL = EnumSet.of(PosixFilePermission.OWNER_READ,
            PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);

    /** Deletes a file or link; a read-only one (Windows) is made writable first. */
    private static void deleteFile(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (AccessDeniedException denied) {
            try {
                DosFileAttributeView dos = Files.getFileAttributeView(file, DosFileAttributeView.class,
                        LinkOption.NOFOLLOW_LINKS);
                if (dos == null) return;
                dos.setReadOnly(false);
                Files.deleteIfExists(file);
            } catch (IOException | UnsupportedOperationException ignored) {
                // left behind
            }
        } catch (IOException ignored) {
            // left behind
        }
    }
}
