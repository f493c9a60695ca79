package org.quendrix.loader;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

/**
 * The library loaded by more than one class loader: the JVM lets a library
 * belong to one class loader only, so another one loads a copy of its own.
 */
final class ClassLoaderCopies {
    private ClassLoaderCopies() {}

    /**
     * The JVM-wide note of the library files that a class loader has loaded.
     * System properties are the JVM's, not a class loader's.
     */
    static final String LOADED_PROPERTY = "org.quendrix.NativeLoader.loaded";

    /**
     * Loads file, or a copy of its own where another class loader of this
     * JVM has loaded it already; null when it loaded, else why not.
     */
    static String load(Path file) {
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

}
