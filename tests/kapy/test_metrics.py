"""The report's quality figures on fixtures whose answer is known by hand."""

import numpy as np
import pytest

import kapy

REGIONS = np.array([[1, 1, 2, 2],
                    [1, 1, 2, 2],
                    [3, 3, 3, 2]])


@pytest.mark.parametrize(("segments", "expected"), [
    (REGIONS * 7, 1.0),                                  # the regions themselves, relabelled
    (np.arange(12).reshape(3, 4), 1.0),                  # one pixel per segment
    (np.ones((3, 4), int), 5 / 12),                      # one segment: the largest region's share
    (np.array([[1, 1, 1, 1], [1, 1, 1, 1], [2, 2, 2, 2]]), (4 + 3) / 12),  # top rows cross regions 1 and 2
])
def test_achievable_segmentation_accuracy(segments, expected):
    assert kapy.achievable_segmentation_accuracy(segments, REGIONS) == pytest.approx(expected)


def test_block_segmentation_covers_the_image_with_about_the_requested_count():
    blocks = kapy.block_segmentation(48, 48, 64)
    assert np.array_equal(np.unique(blocks), np.arange(1, 65))
    assert np.all(np.bincount(blocks.ravel())[1:] == 36)


def test_psnr_and_rmse_on_known_errors():
    reference = np.full((4, 4, 2), 0.5)
    reference[0, 0, 0] = 1.0                              # peak 1
    estimate = reference + 0.01
    assert kapy.psnr(reference, estimate) == pytest.approx(40.0)
    assert kapy.psnr(reference, reference) == float("inf")
    assert kapy.abundance_rmse(reference, estimate) == pytest.approx(0.01)
    with pytest.raises(ValueError, match=r"psnr: reference has shape \(4, 4, 2\) but estimate has shape \(4, 4\)"):
        kapy.psnr(reference, estimate[:, :, 0])
