# Reads a multipart/form-data body with Python's own MIME parser and prints
# its parts as JSON: an independent reader for the forms the adapters write.
# Usage: multipart_parts.py <content-type> <body-file>
import json
import sys
from email import policy
from email.parser import BytesParser

content_type, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    body = f.read()
head = b"MIME-Version: 1.0\r\nContent-Type: " + content_type.encode() + b"\r\n\r\n"
msg = BytesParser(policy=policy.HTTP).parsebytes(head + body)
if not msg.is_multipart():
    sys.exit("not a multipart body")
parts = []
for part in msg.iter_parts():
    parts.append({
        "disposition": part.get_content_disposition() or "",
        "name": part.get_param("name", header="content-disposition") or "",
        "filename": part.get_filename() or "",
        "content_type": part.get_content_type() if part.get("Content-Type") else "",
        "data_hex": part.get_payload(decode=True).hex(),
    })
print(json.dumps({"defects": [type(d).__name__ for d in msg.defects], "parts": parts}))
