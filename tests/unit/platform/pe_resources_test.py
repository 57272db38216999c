#!/usr/bin/env python3
"""What Windows reads from reachmark.exe before it runs a line of it, read with a PE reader.

    pe_resources_test.py REACHMARK_EXE VERSION

The version resource (Explorer's file properties) carries VERSION, the product name and the
original file name; the application manifest declares Windows 10/11, asInvoker and UTF-8 as the
active code page; the header has no link time, so that two builds can give the same bytes.
"""
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

EXE = ""
VERSION = ""

RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


class ReachmarkExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def strings(self):
        table = {}
        for info in getattr(self.pe, "FileInfo", []):
            for entry in info:
                for st in getattr(entry, "StringTable", []):
                    table.update({k.decode(): v.decode() for k, v in st.entries.items()})
        return table

    def manifest(self):
        for rtype in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if rtype.id != RT_MANIFEST:
                continue
            for rid in rtype.directory.entries:
                if rid.id != CREATEPROCESS_MANIFEST_RESOURCE_ID:
                    continue
                lang = rid.directory.entries[0]
                data = self.pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                return ET.fromstring(data)
        self.fail("no application manifest (RT_MANIFEST 1)")

    def test_a_console_program(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_fixed_version_numbers(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        want = [int(n) for n in VERSION.split(".")] + [0]
        for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS)):
            self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], want)

    def test_version_texts(self):
        s = self.strings()
        self.assertEqual(s.get("ProductName"), "Reachmark")
        self.assertEqual(s.get("FileVersion"), VERSION)
        self.assertEqual(s.get("ProductVersion"), VERSION)
        self.assertEqual(s.get("OriginalFilename"), "reachmark.exe")
        self.assertTrue(s.get("FileDescription"), s)

    def test_manifest_utf8_code_page(self):
        settings = self.manifest().find("asm3:application/asm3:windowsSettings/ws2019:activeCodePage", NS)
        self.assertIsNotNone(settings)
        self.assertEqual(settings.text, "UTF-8")

    def test_manifest_as_invoker(self):
        level = self.manifest().find(
            "asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel", NS)
        self.assertIsNotNone(level)
        self.assertEqual(level.get("level"), "asInvoker")
        self.assertEqual(level.get("uiAccess"), "false")

    def test_manifest_windows_10_and_11(self):
        ids = [e.get("Id") for e in self.manifest().findall("compat:compatibility/compat:application/compat:supportedOS", NS)]
        self.assertEqual(ids, [WINDOWS_10_AND_11])

    def test_manifest_version_is_the_programs(self):
        identity = self.manifest().find("asm1:assemblyIdentity", NS)
        self.assertEqual(identity.get("version"), VERSION + ".0")

    def test_no_link_time(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)


if __name__ == "__main__":
    EXE, VERSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
