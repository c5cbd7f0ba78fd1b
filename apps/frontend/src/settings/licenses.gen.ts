// Generated from the build's licence list by contract/licenses.mjs at build time.
// Do not edit: the list comes from what the program links and package-lock.json.

export interface CorePackage {
  name: string;
  version: string;
  repository: string;
}

export interface CoreLicenceGroup {
  spdx: string;
  name: string;
  packages: CorePackage[];
}

export interface InterfacePackage {
  name: string;
  version: string;
  license: string;
  homepage: string;
  description: string;
}

export const CORE_LICENSES: CoreLicenceGroup[] = [
  {
    "spdx": "Apache-2.0",
    "name": "Apache License 2.0",
    "packages": [
      {
        "name": "abseil",
        "version": "20220623.1-1+deb12u2",
        "repository": "https://abseil.io/"
      },
      {
        "name": "openssl",
        "version": "3.0.19-1~deb12u2",
        "repository": "https://www.openssl.org/"
      }
    ]
  },
  {
    "spdx": "BSD-2-Clause",
    "name": "BSD 2-Clause \"Simplified\" License",
    "packages": [
      {
        "name": "libonig",
        "version": "6.9.8-1",
        "repository": "https://github.com/kkos/oniguruma"
      },
      {
        "name": "webkit2gtk",
        "version": "2.50.6-1~deb12u2",
        "repository": "https://webkitgtk.org/"
      }
    ]
  },
  {
    "spdx": "BSD-3-Clause",
    "name": "BSD 3-Clause \"New\" or \"Revised\" License",
    "packages": [
      {
        "name": "libsrtp2",
        "version": "2.5.0-3",
        "repository": "https://github.com/cisco/libsrtp"
      },
      {
        "name": "libtgowt",
        "version": "0~git20230105.5098730+dfsg-2",
        "repository": "https://github.com/desktop-app/tg_owt"
      },
      {
        "name": "libvpx",
        "version": "1.12.0-1+deb12u5",
        "repository": "https://www.webmproject.org"
      },
      {
        "name": "opus",
        "version": "1.3.1-3",
        "repository": "http://www.opus-codec.org"
      },
      {
        "name": "protobuf",
        "version": "3.21.12-3+deb12u1",
        "repository": "https://github.com/google/protobuf/"
      }
    ]
  },
  {
    "spdx": "CC0-1.0 OR Apache-2.0",
    "name": "Creative Commons Zero v1.0 Universal, or the Apache License 2.0",
    "packages": [
      {
        "name": "argon2",
        "version": "0~20171227-0.3+deb12u1",
        "repository": "https://github.com/P-H-C/phc-winner-argon2"
      }
    ]
  },
  {
    "spdx": "GPL-2.0-or-later",
    "name": "GNU General Public License v2.0 or later",
    "packages": [
      {
        "name": "fftw3",
        "version": "3.3.10-1",
        "repository": "https://fftw.org"
      }
    ]
  },
  {
    "spdx": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "name": "GNU General Public License v3.0 or later, with the GCC Runtime Library exception",
    "packages": [
      {
        "name": "gcc-12",
        "version": "12.2.0-14+deb12u1",
        "repository": "http://gcc.gnu.org/"
      }
    ]
  },
  {
    "spdx": "HPND",
    "name": "Historical Permission Notice and Disclaimer",
    "packages": [
      {
        "name": "cairo",
        "version": "1.16.0-7",
        "repository": "https://cairographics.org/"
      },
      {
        "name": "libxdamage",
        "version": "1:1.1.6-1",
        "repository": "https://www.x.org"
      },
      {
        "name": "libxrandr",
        "version": "2:1.5.2-2",
        "repository": "https://packages.debian.org/source/bookworm/libxrandr"
      },
      {
        "name": "libxrender",
        "version": "1:0.9.10-1.1",
        "repository": "https://packages.debian.org/source/bookworm/libxrender"
      }
    ]
  },
  {
    "spdx": "LGPL-2.0-or-later",
    "name": "GNU Library General Public License v2 or later",
    "packages": [
      {
        "name": "at-spi2-core",
        "version": "2.46.0-5",
        "repository": "https://wiki.gnome.org/Accessibility"
      },
      {
        "name": "libsoup3",
        "version": "3.2.3-0+deb12u2",
        "repository": "https://wiki.gnome.org/Projects/libsoup"
      }
    ]
  },
  {
    "spdx": "LGPL-2.0-or-later AND LGPL-2.1-or-later",
    "name": "LGPL-2.0-or-later AND LGPL-2.1-or-later",
    "packages": [
      {
        "name": "pango1.0",
        "version": "1.50.12+ds-1",
        "repository": "https://www.pango.org/"
      }
    ]
  },
  {
    "spdx": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND CC0-1.0",
    "name": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND CC0-1.0",
    "packages": [
      {
        "name": "gdk-pixbuf",
        "version": "2.42.10+dfsg-1+deb12u4",
        "repository": "https://www.gtk.org/"
      }
    ]
  },
  {
    "spdx": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND FSFULLR AND CC0-1.0 AND Janik-permissive AND Iconv-PD AND Mingw-PD AND Old-GLib-Tests-permissive",
    "name": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND FSFULLR AND CC0-1.0 AND Janik-permissive AND Iconv-PD AND Mingw-PD AND Old-GLib-Tests-permissive",
    "packages": [
      {
        "name": "glib2.0",
        "version": "2.74.6-2+deb12u9",
        "repository": "https://wiki.gnome.org/Projects/GLib"
      }
    ]
  },
  {
    "spdx": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND MIT",
    "name": "LGPL-2.0-or-later AND LGPL-2.1-or-later AND MIT",
    "packages": [
      {
        "name": "gtk+3.0",
        "version": "3.24.38-2~deb12u3",
        "repository": "https://www.gtk.org/"
      }
    ]
  },
  {
    "spdx": "LGPL-2.1-or-later",
    "name": "GNU Lesser General Public License v2.1 or later",
    "packages": [
      {
        "name": "ffmpeg",
        "version": "7:5.1.9-0+deb12u1",
        "repository": "https://ffmpeg.org/"
      },
      {
        "name": "glibc",
        "version": "2.36-9+deb12u15",
        "repository": "https://www.gnu.org/software/libc/libc.html"
      },
      {
        "name": "libsoxr",
        "version": "0.1.3-4",
        "repository": "http://sourceforge.net/projects/soxr/"
      },
      {
        "name": "sdbus-cpp",
        "version": "1.2.0-2",
        "repository": "https://github.com/Kistler-Group/sdbus-cpp"
      }
    ]
  },
  {
    "spdx": "MIT",
    "name": "MIT License",
    "packages": [
      {
        "name": "brotli",
        "version": "1.0.9-2",
        "repository": "https://github.com/google/brotli"
      },
      {
        "name": "fmtlib",
        "version": "9.1.0+ds1-2",
        "repository": "https://fmt.dev/"
      },
      {
        "name": "harfbuzz",
        "version": "6.0.0+dfsg-3",
        "repository": "https://www.freedesktop.org/wiki/Software/HarfBuzz"
      },
      {
        "name": "howardhinnant-date",
        "version": "3.0.1+ds-5",
        "repository": "https://github.com/HowardHinnant/date"
      },
      {
        "name": "icu",
        "version": "72.1-3+deb12u1",
        "repository": "https://icu.unicode.org/"
      },
      {
        "name": "libjpeg-turbo",
        "version": "1:2.1.5-2",
        "repository": "https://www.libjpeg-turbo.org/"
      },
      {
        "name": "libx11",
        "version": "2:1.8.4-2+deb12u2",
        "repository": "https://packages.debian.org/source/bookworm/libx11"
      },
      {
        "name": "libxcomposite",
        "version": "1:0.4.5-1",
        "repository": "https://packages.debian.org/source/bookworm/libxcomposite"
      },
      {
        "name": "libxext",
        "version": "2:1.3.4-1",
        "repository": "https://packages.debian.org/source/bookworm/libxext"
      },
      {
        "name": "libxfixes",
        "version": "1:6.0.0-2",
        "repository": "https://packages.debian.org/source/bookworm/libxfixes"
      },
      {
        "name": "libxtst",
        "version": "2:1.2.3-1.1",
        "repository": "https://packages.debian.org/source/bookworm/libxtst"
      },
      {
        "name": "onnxruntime",
        "version": "1.29",
        "repository": "https://github.com/microsoft/onnxruntime"
      },
      {
        "name": "pipewire",
        "version": "0.3.65-3+deb12u1",
        "repository": "https://pipewire.org/"
      },
      {
        "name": "whisper.cpp (with ggml)",
        "version": "1.9.1",
        "repository": "https://github.com/ggml-org/whisper.cpp"
      },
      {
        "name": "zxcvbn",
        "version": "4.4.2",
        "repository": "https://github.com/dropbox/zxcvbn"
      }
    ]
  },
  {
    "spdx": "Zlib",
    "name": "zlib License",
    "packages": [
      {
        "name": "zlib",
        "version": "1:1.2.13.dfsg-1",
        "repository": "http://zlib.net/"
      }
    ]
  },
  {
    "spdx": "curl",
    "name": "curl License",
    "packages": [
      {
        "name": "curl",
        "version": "7.88.1-10+deb12u15",
        "repository": "https://curl.se/"
      }
    ]
  }
];

export const INTERFACE_PACKAGES: InterfacePackage[] = [
  {
    "name": "@floating-ui/core",
    "version": "1.8.0",
    "license": "MIT",
    "homepage": "https://floating-ui.com",
    "description": "Positioning library for floating elements: tooltips, popovers, dropdowns, and more"
  },
  {
    "name": "@floating-ui/dom",
    "version": "1.8.0",
    "license": "MIT",
    "homepage": "https://floating-ui.com",
    "description": "Floating UI for the web"
  },
  {
    "name": "@floating-ui/utils",
    "version": "0.2.12",
    "license": "MIT",
    "homepage": "https://floating-ui.com",
    "description": "Utilities for Floating UI"
  },
  {
    "name": "@fontsource-variable/archivo",
    "version": "5.3.0",
    "license": "OFL-1.1",
    "homepage": "https://fontsource.org/fonts/archivo",
    "description": "Self-host the Archivo font in a neatly bundled NPM package."
  },
  {
    "name": "@fontsource-variable/cormorant-garamond",
    "version": "5.3.0",
    "license": "OFL-1.1",
    "homepage": "https://fontsource.org/fonts/cormorant-garamond",
    "description": "Self-host the Cormorant Garamond font in a neatly bundled NPM package."
  },
  {
    "name": "@fontsource-variable/inter",
    "version": "5.3.0",
    "license": "OFL-1.1",
    "homepage": "https://fontsource.org/fonts/inter",
    "description": "Self-host the Inter font in a neatly bundled NPM package."
  },
  {
    "name": "@fontsource-variable/jetbrains-mono",
    "version": "5.3.0",
    "license": "OFL-1.1",
    "homepage": "https://fontsource.org/fonts/jetbrains-mono",
    "description": "Self-host the JetBrains Mono font in a neatly bundled NPM package."
  },
  {
    "name": "@tiptap/core",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "headless rich text editor"
  },
  {
    "name": "@tiptap/extension-blockquote",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "blockquote extension for tiptap"
  },
  {
    "name": "@tiptap/extension-bold",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "bold extension for tiptap"
  },
  {
    "name": "@tiptap/extension-bubble-menu",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "bubble-menu extension for tiptap"
  },
  {
    "name": "@tiptap/extension-bullet-list",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "bullet list extension for tiptap"
  },
  {
    "name": "@tiptap/extension-code",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "code extension for tiptap"
  },
  {
    "name": "@tiptap/extension-code-block",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "code block extension for tiptap"
  },
  {
    "name": "@tiptap/extension-document",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "document extension for tiptap"
  },
  {
    "name": "@tiptap/extension-dropcursor",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "dropcursor extension for tiptap"
  },
  {
    "name": "@tiptap/extension-floating-menu",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "floating-menu extension for tiptap"
  },
  {
    "name": "@tiptap/extension-gapcursor",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "gapcursor extension for tiptap"
  },
  {
    "name": "@tiptap/extension-hard-break",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "hard break extension for tiptap"
  },
  {
    "name": "@tiptap/extension-heading",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "heading extension for tiptap"
  },
  {
    "name": "@tiptap/extension-horizontal-rule",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "horizontal rule extension for tiptap"
  },
  {
    "name": "@tiptap/extension-italic",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "italic extension for tiptap"
  },
  {
    "name": "@tiptap/extension-link",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "link extension for tiptap"
  },
  {
    "name": "@tiptap/extension-list",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "List extension for tiptap"
  },
  {
    "name": "@tiptap/extension-list-item",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "list item extension for tiptap"
  },
  {
    "name": "@tiptap/extension-list-keymap",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "list keymap extension for tiptap"
  },
  {
    "name": "@tiptap/extension-ordered-list",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "ordered list extension for tiptap"
  },
  {
    "name": "@tiptap/extension-paragraph",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "paragraph extension for tiptap"
  },
  {
    "name": "@tiptap/extension-strike",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "strike extension for tiptap"
  },
  {
    "name": "@tiptap/extension-text",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "text extension for tiptap"
  },
  {
    "name": "@tiptap/extension-underline",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "underline extension for tiptap"
  },
  {
    "name": "@tiptap/extensions",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "various extensions for tiptap"
  },
  {
    "name": "@tiptap/pm",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "prosemirror wrapper package for tiptap"
  },
  {
    "name": "@tiptap/react",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "React components for tiptap"
  },
  {
    "name": "@tiptap/starter-kit",
    "version": "3.35.2",
    "license": "MIT",
    "homepage": "https://tiptap.dev",
    "description": "starter kit for tiptap"
  },
  {
    "name": "@types/linkify-it",
    "version": "3.0.5",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/linkify-it",
    "description": "TypeScript definitions for linkify-it"
  },
  {
    "name": "@types/markdown-it",
    "version": "13.0.9",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/markdown-it",
    "description": "TypeScript definitions for markdown-it"
  },
  {
    "name": "@types/mdurl",
    "version": "1.0.5",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/mdurl",
    "description": "TypeScript definitions for mdurl"
  },
  {
    "name": "@types/prop-types",
    "version": "15.7.15",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/prop-types",
    "description": "TypeScript definitions for prop-types"
  },
  {
    "name": "@types/react",
    "version": "18.3.33",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/react",
    "description": "TypeScript definitions for react"
  },
  {
    "name": "@types/react-dom",
    "version": "18.3.7",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/react-dom",
    "description": "TypeScript definitions for react-dom"
  },
  {
    "name": "@types/use-sync-external-store",
    "version": "0.0.6",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/use-sync-external-store",
    "description": "TypeScript definitions for use-sync-external-store"
  },
  {
    "name": "ansi-regex",
    "version": "5.0.1",
    "license": "MIT",
    "homepage": "chalk/ansi-regex",
    "description": "Regular expression for matching ANSI escape codes"
  },
  {
    "name": "argparse",
    "version": "2.0.1",
    "license": "Python-2.0",
    "homepage": "nodeca/argparse",
    "description": "CLI arguments parser. Native port of python's argparse."
  },
  {
    "name": "camelcase",
    "version": "5.3.1",
    "license": "MIT",
    "homepage": "sindresorhus/camelcase",
    "description": "Convert a dash/dot/underscore/space separated string to camelCase or PascalCase: `foo-bar` → `fooBar`"
  },
  {
    "name": "cliui",
    "version": "6.0.0",
    "license": "ISC",
    "homepage": "http://github.com/yargs/cliui.git",
    "description": "easily create complex multi-column command-line-interfaces"
  },
  {
    "name": "color-convert",
    "version": "2.0.1",
    "license": "MIT",
    "homepage": "Qix-/color-convert",
    "description": "Plain color conversion functions"
  },
  {
    "name": "color-name",
    "version": "1.1.4",
    "license": "MIT",
    "homepage": "https://github.com/colorjs/color-name",
    "description": "A list of color names and its values"
  },
  {
    "name": "csstype",
    "version": "3.2.4",
    "license": "MIT",
    "homepage": "https://github.com/frenic/csstype",
    "description": "Strict TypeScript and Flow types for style based on MDN data"
  },
  {
    "name": "decamelize",
    "version": "1.2.0",
    "license": "MIT",
    "homepage": "sindresorhus/decamelize",
    "description": "Convert a camelized string into a lowercased one with a custom separator: unicornRainbow → unicorn_rainbow"
  },
  {
    "name": "dijkstrajs",
    "version": "1.0.3",
    "license": "MIT",
    "homepage": "https://github.com/tcort/dijkstrajs",
    "description": "A simple JavaScript implementation of Dijkstra's single-source shortest-paths algorithm."
  },
  {
    "name": "emoji-regex",
    "version": "8.0.0",
    "license": "MIT",
    "homepage": "https://mths.be/emoji-regex",
    "description": "A regular expression to match all Emoji-only symbols as per the Unicode Standard."
  },
  {
    "name": "fast-equals",
    "version": "5.4.8",
    "license": "MIT",
    "homepage": "https://github.com/planttheidea/fast-equals#readme",
    "description": "A blazing fast equality comparison, either shallow or deep"
  },
  {
    "name": "find-up",
    "version": "4.1.0",
    "license": "MIT",
    "homepage": "sindresorhus/find-up",
    "description": "Find a file or directory by walking up parent directories"
  },
  {
    "name": "get-caller-file",
    "version": "2.0.5",
    "license": "ISC",
    "homepage": "https://github.com/stefanpenner/get-caller-file#readme",
    "description": ""
  },
  {
    "name": "is-fullwidth-code-point",
    "version": "3.0.0",
    "license": "MIT",
    "homepage": "sindresorhus/is-fullwidth-code-point",
    "description": "Check if the character represented by a given Unicode code point is fullwidth"
  },
  {
    "name": "js-tokens",
    "version": "4.0.0",
    "license": "MIT",
    "homepage": "lydell/js-tokens",
    "description": "A regex that tokenizes JavaScript."
  },
  {
    "name": "linkify-it",
    "version": "5.0.2",
    "license": "MIT",
    "homepage": "markdown-it/linkify-it",
    "description": "Links recognition library with FULL unicode support"
  },
  {
    "name": "linkifyjs",
    "version": "4.4.0",
    "license": "MIT",
    "homepage": "https://linkify.js.org",
    "description": "Find URLs, email addresses, #hashtags and @mentions in plain-text strings, then convert them into HTML <a> links."
  },
  {
    "name": "locate-path",
    "version": "5.0.0",
    "license": "MIT",
    "homepage": "sindresorhus/locate-path",
    "description": "Get the first path that exists on disk of multiple paths"
  },
  {
    "name": "loose-envify",
    "version": "1.4.0",
    "license": "MIT",
    "homepage": "https://github.com/zertosh/loose-envify",
    "description": "Fast (and loose) selective `process.env` replacer using js-tokens instead of an AST"
  },
  {
    "name": "markdown-it",
    "version": "14.3.3",
    "license": "MIT",
    "homepage": "markdown-it/markdown-it",
    "description": "Markdown-it - modern pluggable markdown parser."
  },
  {
    "name": "markdown-it-task-lists",
    "version": "2.1.1",
    "license": "ISC",
    "homepage": "https://github.com/revin/markdown-it-task-lists#readme",
    "description": "A markdown-it plugin to create GitHub-style task lists"
  },
  {
    "name": "entities",
    "version": "4.5.0",
    "license": "BSD-2-Clause",
    "homepage": "git://github.com/fb55/entities.git",
    "description": "Encode & decode XML and HTML entities with ease & speed"
  },
  {
    "name": "mdurl",
    "version": "2.1.0",
    "license": "MIT",
    "homepage": "git+https://github.com/markdown-it/mdurl.git",
    "description": "URL utilities for markdown-it"
  },
  {
    "name": "orderedmap",
    "version": "2.1.1",
    "license": "MIT",
    "homepage": "https://github.com/marijnh/orderedmap#readme",
    "description": "Persistent ordered mapping from strings"
  },
  {
    "name": "p-limit",
    "version": "2.3.0",
    "license": "MIT",
    "homepage": "sindresorhus/p-limit",
    "description": "Run multiple promise-returning & async functions with limited concurrency"
  },
  {
    "name": "p-locate",
    "version": "4.1.0",
    "license": "MIT",
    "homepage": "sindresorhus/p-locate",
    "description": "Get the first fulfilled promise that satisfies the provided testing function"
  },
  {
    "name": "p-try",
    "version": "2.2.0",
    "license": "MIT",
    "homepage": "sindresorhus/p-try",
    "description": "`Start a promise chain"
  },
  {
    "name": "path-exists",
    "version": "4.0.0",
    "license": "MIT",
    "homepage": "sindresorhus/path-exists",
    "description": "Check if a path exists"
  },
  {
    "name": "pngjs",
    "version": "5.0.0",
    "license": "MIT",
    "homepage": "https://github.com/lukeapage/pngjs",
    "description": "PNG encoder/decoder in pure JS, supporting any bit size & interlace, async & sync with full test suite."
  },
  {
    "name": "prosemirror-changeset",
    "version": "2.4.7",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-changeset.git",
    "description": "Distills a series of editing steps into deleted and added ranges"
  },
  {
    "name": "prosemirror-commands",
    "version": "1.7.2",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-commands.git",
    "description": "Editing commands for ProseMirror"
  },
  {
    "name": "prosemirror-dropcursor",
    "version": "1.8.4",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-dropcursor.git",
    "description": "Drop cursor plugin for ProseMirror"
  },
  {
    "name": "prosemirror-gapcursor",
    "version": "1.4.1",
    "license": "MIT",
    "homepage": "git://github.com/prosemirror/prosemirror-gapcursor.git",
    "description": "ProseMirror plugin for cursors at normally impossible-to-reach positions"
  },
  {
    "name": "prosemirror-history",
    "version": "1.5.3",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-history.git",
    "description": "Undo history for ProseMirror"
  },
  {
    "name": "prosemirror-inputrules",
    "version": "1.7.0",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-inputrules.git",
    "description": "Automatic transforms on text input for ProseMirror"
  },
  {
    "name": "prosemirror-keymap",
    "version": "1.2.3",
    "license": "MIT",
    "homepage": "git://github.com/prosemirror/prosemirror-keymap.git",
    "description": "Keymap plugin for ProseMirror"
  },
  {
    "name": "prosemirror-markdown",
    "version": "1.13.9",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-markdown.git",
    "description": "ProseMirror Markdown integration"
  },
  {
    "name": "@types/linkify-it",
    "version": "5.0.0",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/linkify-it",
    "description": "TypeScript definitions for linkify-it"
  },
  {
    "name": "@types/markdown-it",
    "version": "14.2.0",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/markdown-it",
    "description": "TypeScript definitions for markdown-it"
  },
  {
    "name": "@types/mdurl",
    "version": "2.0.0",
    "license": "MIT",
    "homepage": "https://github.com/DefinitelyTyped/DefinitelyTyped/tree/master/types/mdurl",
    "description": "TypeScript definitions for mdurl"
  },
  {
    "name": "prosemirror-model",
    "version": "1.25.13",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-model.git",
    "description": "ProseMirror's document model"
  },
  {
    "name": "prosemirror-schema-list",
    "version": "1.6.1",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-schema-list.git",
    "description": "List-related schema elements and commands for ProseMirror"
  },
  {
    "name": "prosemirror-state",
    "version": "1.4.4",
    "license": "MIT",
    "homepage": "git://github.com/prosemirror/prosemirror-state.git",
    "description": "ProseMirror editor state"
  },
  {
    "name": "prosemirror-tables",
    "version": "1.8.5",
    "license": "MIT",
    "homepage": "https://github.com/ProseMirror/prosemirror-tables.git",
    "description": "ProseMirror's rowspan/colspan tables component"
  },
  {
    "name": "prosemirror-transform",
    "version": "1.13.0",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-transform.git",
    "description": "ProseMirror document transformations"
  },
  {
    "name": "prosemirror-view",
    "version": "1.44.4",
    "license": "MIT",
    "homepage": "git+https://code.haverbeke.berlin/prosemirror/prosemirror-view.git",
    "description": "ProseMirror's view component"
  },
  {
    "name": "punycode.js",
    "version": "2.3.1",
    "license": "MIT",
    "homepage": "https://mths.be/punycode",
    "description": "A robust Punycode converter that fully complies to RFC 3492 and RFC 5891, and works on nearly all JavaScript platforms."
  },
  {
    "name": "qrcode",
    "version": "1.5.4",
    "license": "MIT",
    "homepage": "http://github.com/soldair/node-qrcode",
    "description": "QRCode / 2d Barcode api with both server side and client side support using canvas"
  },
  {
    "name": "react",
    "version": "18.3.1",
    "license": "MIT",
    "homepage": "https://reactjs.org/",
    "description": "React is a JavaScript library for building user interfaces."
  },
  {
    "name": "react-dom",
    "version": "18.3.1",
    "license": "MIT",
    "homepage": "https://reactjs.org/",
    "description": "React package for working with the DOM."
  },
  {
    "name": "require-directory",
    "version": "2.1.1",
    "license": "MIT",
    "homepage": "https://github.com/troygoode/node-require-directory/",
    "description": "Recursively iterates over specified directory, require()'ing each file, and returning a nested hash structure containing those modules."
  },
  {
    "name": "require-main-filename",
    "version": "2.0.0",
    "license": "ISC",
    "homepage": "https://github.com/yargs/require-main-filename#readme",
    "description": "shim for require.main.filename() that works in as many environments as possible"
  },
  {
    "name": "rope-sequence",
    "version": "1.3.4",
    "license": "MIT",
    "homepage": "git+https://github.com/marijnh/rope-sequence.git",
    "description": "Rope-based persistent sequence type"
  },
  {
    "name": "scheduler",
    "version": "0.23.2",
    "license": "MIT",
    "homepage": "https://reactjs.org/",
    "description": "Cooperative scheduler for the browser environment."
  },
  {
    "name": "set-blocking",
    "version": "2.0.0",
    "license": "ISC",
    "homepage": "https://github.com/yargs/set-blocking#readme",
    "description": "set blocking stdio and stderr ensuring that terminal output does not truncate"
  },
  {
    "name": "string-width",
    "version": "4.2.3",
    "license": "MIT",
    "homepage": "sindresorhus/string-width",
    "description": "Get the visual width of a string - the number of columns required to display it"
  },
  {
    "name": "strip-ansi",
    "version": "6.0.1",
    "license": "MIT",
    "homepage": "chalk/strip-ansi",
    "description": "Strip ANSI escape codes from a string"
  },
  {
    "name": "tiptap-markdown",
    "version": "0.9.0",
    "license": "MIT",
    "homepage": "git+https://github.com/aguingand/tiptap-markdown.git",
    "description": "Edit markdown content in tiptap editor."
  },
  {
    "name": "uc.micro",
    "version": "2.1.0",
    "license": "MIT",
    "homepage": "markdown-it/uc.micro",
    "description": "Micro subset of unicode data files for markdown-it projects."
  },
  {
    "name": "use-sync-external-store",
    "version": "1.7.0",
    "license": "MIT",
    "homepage": "https://github.com/react/react.git",
    "description": "Backwards compatible shim for React's useSyncExternalStore. Works with any React that supports hooks."
  },
  {
    "name": "w3c-keyname",
    "version": "2.2.8",
    "license": "MIT",
    "homepage": "https://github.com/marijnh/w3c-keyname#readme",
    "description": "Get a KeyboardEvent.key-style string from an event"
  },
  {
    "name": "which-module",
    "version": "2.0.1",
    "license": "ISC",
    "homepage": "https://github.com/nexdrew/which-module#readme",
    "description": "Find the module object for something that was require()d"
  },
  {
    "name": "wrap-ansi",
    "version": "6.2.0",
    "license": "MIT",
    "homepage": "chalk/wrap-ansi",
    "description": "Wordwrap a string with ANSI escape codes"
  },
  {
    "name": "ansi-styles",
    "version": "4.3.0",
    "license": "MIT",
    "homepage": "chalk/ansi-styles",
    "description": "ANSI escape codes for styling strings in the terminal"
  },
  {
    "name": "y18n",
    "version": "4.0.3",
    "license": "ISC",
    "homepage": "https://github.com/yargs/y18n",
    "description": "the bare-bones internationalization library used by yargs"
  },
  {
    "name": "yargs",
    "version": "15.4.1",
    "license": "MIT",
    "homepage": "https://yargs.js.org/",
    "description": "yargs the modern, pirate-themed, successor to optimist."
  },
  {
    "name": "yargs-parser",
    "version": "18.1.3",
    "license": "ISC",
    "homepage": "https://github.com/yargs/yargs-parser.git",
    "description": "the mighty option parser used by yargs"
  }
];
