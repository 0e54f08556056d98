# The index.theme of the bundle's hicolor icon theme. A status tray that
# looks the panel icon up in the program's IconThemePath finds a theme there
# only through its index, and reads from it which folders hold icons. A tray
# that puts that folder ahead of the system's reads this index in place of
# the system's hicolor one, for every program's icons: so it names every
# folder of the freedesktop hicolor layout, the bundle's among them, not only
# the bundle's own.
set(_hicolor_sizes 16 22 24 32 36 48 64 72 96 128 192 256 512)
set(_hicolor_contexts
  actions:Actions animations:Animations apps:Applications categories:Categories
  devices:Devices emblems:Emblems emotes:Emotes filesystems:FileSystems
  intl:International mimetypes:MimeTypes places:Places status:Status)
foreach(_stock chart code data form image io media navigation net object table text)
  list(APPEND _hicolor_contexts stock/${_stock}:Stock)
endforeach()

# Writes the index to `output` (only when its text changes).
function(quillmere_hicolor_index output)
  set(dirs)
  set(sections)
  foreach(context ${_hicolor_contexts})
    string(REPLACE ":" ";" pair ${context})
    list(GET pair 0 folder)
    list(GET pair 1 name)
    foreach(size ${_hicolor_sizes})
      list(APPEND dirs ${size}x${size}/${folder} ${size}x${size}@2/${folder})
      string(APPEND sections
        "[${size}x${size}/${folder}]\nSize=${size}\nContext=${name}\nType=Threshold\n\n"
        "[${size}x${size}@2/${folder}]\nSize=${size}\nScale=2\nContext=${name}\nType=Threshold\n\n")
    endforeach()
    list(APPEND dirs scalable/${folder})
    string(APPEND sections
      "[scalable/${folder}]\nSize=128\nMinSize=1\nMaxSize=256\nContext=${name}\nType=Scalable\n\n")
  endforeach()
  list(APPEND dirs symbolic/apps)
  string(APPEND sections
    "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nContext=Applications\nType=Scalable\n")
  list(JOIN dirs "," directories)
  file(CONFIGURE OUTPUT ${output} CONTENT
    "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nHidden=true\nDirectories=${directories}\n\n${sections}"
    @ONLY)
endfunction()
