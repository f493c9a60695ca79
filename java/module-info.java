/** The Quendrix native library: texts analysed by an external analyser, its result read back line by line. */
module org.quendrix {
    exports org.quendrix;
}
