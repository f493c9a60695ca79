package org.quendrix.loader;

/**
 * Why one way to load the library failed: the way, the cause, and the fix
 * that the message of the loader's error gives for it.
 */
final class LoadFailure {
    final String what;
    final String why;
    final String fix;

    LoadFailure(String what, String why, String fix) {
        this.what = what;
        this.why = why;
        this.fix = fix;
    }

    /** The failure's lines in the loader's error. */
    @Override
    public String toString() {
        return "  ".concat(what).concat(": ").concat(why).concat("\n    fix: ").concat(fix);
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

}
