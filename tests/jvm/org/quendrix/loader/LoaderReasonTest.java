package org.quendrix.loader;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import org.junit.jupiter.api.Test;

/** A failed extraction says why in the system's words, also where the JDK's exception holds none. */
class LoaderReasonTest {
    @Test
    void eachRefusalNamesItsFileAndItsReason() {
        assertEquals("/cache/quendrix: Permission denied", LoadFailure.reasonOf(new AccessDeniedException("/cache/quendrix")));
        assertEquals("/cache/a -> /cache/b: Read-only file system",
                LoadFailure.reasonOf(new FileSystemException("/cache/a", "/cache/b", "Read-only file system")));
        assertEquals("No space left on device", LoadFailure.reasonOf(new IOException("No space left on device")));
    }
}
