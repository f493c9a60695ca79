package org.quendrix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The command line of each further run in progress on one instance: the
 * work files that the library finds in it, renamed, and nothing else.
 */
class WorkFilesOfRunTest {
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "a -i in.txt -o out.txt -e sub/err | 2 | a -i in-2.txt -o out-2.txt -e sub/err-2",
        "a -ib x -i  /w/d.x/in -o\tout.txt | 3 | a -ib x -i  /w/d.x/in-3 -o\tout-3.txt",
        "a -i same.txt -o same.txt | 2 | a -i same-2.txt -o same-2.txt",
        "a -o x -i in | 12 | a -o x-12 -i in-12",
        "a -i .hidden -e err.txt.gz | 2 | a -i .hidden-2 -e err.txt-2.gz",
    })
    void eachWorkFileGetsTheRunsNumberBeforeItsExtension(String line, int run, String expected) {
        assertEquals(expected, Analyser.workFilesOfRun(line, run));
    }

    /** "-o" takes "-i" for its file; renamed, "-i" would find no file of its own. */
    @Test
    void aLineWhoseNamesWouldMoveIsRefused() {
        assertNull(Analyser.workFilesOfRun("a -o -i in", 2));
    }
}
